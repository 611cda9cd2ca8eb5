// The query records take a step's machines from the machine list its
// answer carries, and the listings show them: the standard listing's
// "Running On", the long listing's "Allocated Host:" and each node's hosts,
// and %h and %nh of the custom format.
#include "commands/MzqRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/MzqCustomListing.h"
#include "commands/MzqJobInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/datum.h"

namespace {

struct StepSpec {
    int state;
    std::vector<const char *> machines;
    std::vector<int> node_max;  // one node per entry
    int job_type = 0;
    // Each machine gets a task instance of the first node holding window
    // k (its place) on switch adapter sw0.
    bool windows = false;
};

// A job as a command reads it from a query answer: built, written and read
// back, so that the machine list passes the wire as the daemons send it.
Job *answered_job(const std::vector<StepSpec> &steps) {
    Job *job = new Job;
    job->schedd_host = "sub.example.site";
    job->number = 17;
    job->queue_date = 1700000000;
    Credential *cred = new Credential;
    cred->user_name = "ann";
    job->setCredential(cred);
    int n = 0;
    for (const StepSpec &wanted : steps) {
        JobStep *st = new JobStep;
        st->number = n++;
        st->state_code = wanted.state;
        st->job_type = wanted.job_type;
        int index = 0;
        for (int max : wanted.node_max) {
            Node *node = new Node;
            node->index = index++;
            node->min_instances = node->max_instances = max;
            Task *t = new Task;
            t->num_tasks = 1;
            node->tasks.insert_last(t);
            st->addNode(node);
        }
        if (wanted.windows) {
            UiLink<Node> *nc = nullptr;
            Node *first = st->nodes._list.next(nc);
            UiLink<Task> *tc = nullptr;
            Task *t = first ? first->tasks._list.next(tc) : nullptr;
            for (size_t k = 0; t && k < wanted.machines.size(); k++) {
                TaskInstance *ti = new TaskInstance;
                ti->task_id = int(k);
                ti->machine_name = wanted.machines[k];
                MzAdapterUsage *u = new MzAdapterUsage;
                u->adapter_name = "sw0";
                u->protocol = "MPI";
                u->subsystem = AdapterReq::US;
                u->window = int(k);
                ti->adapter_usages.insert_last(u);
                t->addInstance(ti);
            }
        }
        std::vector<Step::AssignedMachine> list;
        for (const char *m : wanted.machines) list.push_back({string(m), Status::RUNNING});
        st->setAssignedMachines(list);
        job->addStep(st);
    }
    job->get_ref("test");
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        Element *e = job;
        EXPECT_TRUE(Element::route_encode(out, e));
        out.endofrecord(1);
    }
    job->rel_ref("test");
    Element *got = nullptr;
    {
        MzStream in(&block, 1);
        EXPECT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    std::free(block.dptr);
    Job *read = dynamic_cast<Job *>(got);
    if (read) read->get_ref("test");
    return read;
}

class MzqRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        recs.clear();
        if (job) job->rel_ref("test");
    }
    void load(const std::vector<StepSpec> &steps) {
        job = answered_job(steps);
        ASSERT_NE(nullptr, job);
        recs.add(job);
    }
    std::string show(int format, const std::vector<const char *> &categories = {}) {
        std::vector<int> cats;
        for (const char *c : categories) {
            int v = 0;
            MzqCustomListing::CheckUserFormat(c, nullptr, 0, &v);
            cats.push_back(v);
        }
        MzqJobInfo info(format, KIND_CM, false, cats, true);
        return info.display(recs);
    }
    static std::vector<std::string> names(const std::vector<MzqMachRec> &list) {
        std::vector<std::string> out;
        for (const MzqMachRec &m : list) out.push_back(m.name);
        return out;
    }
    Job *job = nullptr;
    MzqRecords recs;
};

TEST_F(MzqRecordsTest, TheStepsMachinesComeFromItsMachineListNodeByNode) {
    load({{Step::RUNNING, {"ex1.example.site"}, {1}},
          {Step::RUNNING, {"ex2.example.site", "ex3.example.site", "ex1.example.site"}, {2, 1}, 1},
          {Step::IDLE, {}, {1}}});
    ASSERT_EQ(3u, recs.steps().size());
    const MzqStepRec &serial = *recs.steps()[0];
    EXPECT_EQ(std::vector<std::string>{"ex1.example.site"}, names(serial.machines));
    EXPECT_EQ("ex1.example.site", serial.first_machine);
    EXPECT_EQ("RUNNING", serial.machines[0].state);
    EXPECT_TRUE(serial.has_usage);
    EXPECT_EQ("ex1.example.site", serial.usage.running_host);

    const MzqStepRec &parallel = *recs.steps()[1];
    EXPECT_EQ(3, parallel.machine_count);
    ASSERT_EQ(2u, parallel.nodes.size());
    EXPECT_EQ((std::vector<std::string>{"ex2.example.site", "ex3.example.site"}),
              names(parallel.nodes[0].machines));
    EXPECT_EQ(std::vector<std::string>{"ex1.example.site"}, names(parallel.nodes[1].machines));

    const MzqStepRec &idle = *recs.steps()[2];
    EXPECT_TRUE(idle.machines.empty());
    EXPECT_TRUE(idle.first_machine.empty());
    EXPECT_FALSE(idle.has_usage);
}

TEST_F(MzqRecordsTest, TheListingsShowWhereTheStepRuns) {
    load({{Step::RUNNING, {"ex1.example.site"}, {1}},
          {Step::RUNNING, {"ex2.example.site", "ex3.example.site"}, {2}, 1}});

    // The last words of the listing line of a step.
    auto tail = [](const std::string &listing, const std::string &id, size_t words) {
        size_t at = listing.find(id + " ");
        if (at == std::string::npos) return std::vector<std::string>{};
        std::string line = listing.substr(at, listing.find('\n', at) - at);
        std::vector<std::string> all;
        for (size_t i = 0; i < line.size();) {
            size_t b = line.find_first_not_of(' ', i);
            if (b == std::string::npos) break;
            size_t e = line.find(' ', b);
            if (e == std::string::npos) e = line.size();
            all.push_back(line.substr(b, e - b));
            i = e;
        }
        if (all.size() < words) return all;
        return std::vector<std::string>(all.end() - long(words), all.end());
    };
    std::string standard = show(FORMAT_STANDARD);
    EXPECT_NE(std::string::npos, standard.find("Running On")) << standard;
    EXPECT_EQ(std::vector<std::string>{"ex1"}, tail(standard, "sub.17.0", 1)) << standard;
    EXPECT_EQ(std::vector<std::string>{"ex2"}, tail(standard, "sub.17.1", 1)) << standard;

    // %h and %nh: the first host, and how many the step has.
    std::string custom = show(FORMAT_CUSTOM, {"id", "h", "nh"});
    EXPECT_EQ((std::vector<std::string>{"ex1", "1"}), tail(custom, "sub.17.0", 2)) << custom;
    EXPECT_EQ((std::vector<std::string>{"ex2", "2"}), tail(custom, "sub.17.1", 2)) << custom;

    std::string full = show(FORMAT_LONG);
    EXPECT_NE(std::string::npos, full.find("     Allocated Host: ex1.example.site\n")) << full;
    EXPECT_NE(std::string::npos, full.find("   Allocated Hosts : ex2.example.site::-1\n"
                                           "                   + ex3.example.site::-1\n"))
        << full;
}

// The adapter usages the task instances carry (across the wire) show on
// the machine lines and the instance lines of a parallel step, and count as
// its user-space windows.
TEST_F(MzqRecordsTest, AParallelStepShowsTheAdapterWindowsOfItsTasks) {
    load({{Step::RUNNING, {"ex2.example.site", "ex3.example.site"}, {2}, 1, true}});
    ASSERT_EQ(1u, recs.steps().size());
    EXPECT_EQ(2, recs.steps()[0]->user_space_windows);
    std::string full = show(FORMAT_LONG);
    EXPECT_NE(std::string::npos,
              full.find("   Allocated Hosts : ex2.example.site::sw0(MPI,US,0,Shared,0M)\n"
                        "                   + ex3.example.site::sw0(MPI,US,1,Shared,0M)\n"))
        << full;
    EXPECT_NE(std::string::npos, full.find("Task Instance: ex2:0:sw0(MPI,US,0,Shared,0M)")) << full;
    EXPECT_NE(std::string::npos, full.find("Task Instance: ex3:1:sw0(MPI,US,1,Shared,0M)")) << full;
}

}  // namespace

// The standard listing of a whole queue copies each job into its records
// as it is read and frees the job at once: the records it prints from must
// give the same lines as records that keep the job, and hold nothing of it.
TEST_F(MzqRecordsTest, CopiedRecordsListAsTheKeptOnesOnceTheJobIsFreed) {
    const std::vector<std::vector<StepSpec>> queues = {
        {{Step::RUNNING, {"ex1.example.site"}, {1}}, {Step::IDLE, {}, {1}}},
        {{Step::RUNNING, {"ex2.example.site", "ex3.example.site", "ex1.example.site"}, {2, 1}, 1},
         {Step::IDLE, {}, {1}},
         {Step::RUNNING, {"ex4.example.site"}, {1}}},
        {{Step::IDLE, {}, {1}}},
    };
    for (const std::vector<StepSpec> &queue : queues) {
        load(queue);
        const std::string kept = show(FORMAT_STANDARD);
        recs.clear();
        recs.addCopy(job);
        job->rel_ref("test");  // the only reference: the job is freed here
        job = nullptr;
        for (const MzqStepRec *s : recs.steps()) {
            EXPECT_EQ(nullptr, s->step);
            ASSERT_NE(nullptr, s->job);
            EXPECT_EQ(nullptr, s->job->job);
        }
        EXPECT_EQ(kept, show(FORMAT_STANDARD));
        recs.clear();
    }
}
