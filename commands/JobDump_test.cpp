// The -P job dump: a small two-step job against a kept text (addresses
// replaced by "ADDR"), and the label and low-half forms on their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "commands/JobDump.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"

namespace {

// Step::allocate returns a more general type, so the result is cast down. The step belongs to no
// job until small_job passes it to addStep.
Step *make_step(int number, const char *name) {
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = number;
    s->name = name;
    return s;
}

// The one task is filled through vars() before addTask, and the node comes back unattached, for
// the caller to pass to addNode.
Node *make_node(const char *name, int tasks, int parallel_type, const char *exe) {
    Node *n = new Node();
    n->name = name;
    n->requirements = "(Arch == \"x86_64\")";
    Task *t = new Task();
    t->num_tasks = tasks;
    t->parallel_type = parallel_type;
    t->vars().executable = exe;
    t->vars().exec_args = "-v";
    t->vars().exec_size = (int64_t(1) << 32) + 5;  // printed as its low half: 5
    n->addTask(t);
    return n;
}

// Two steps: a serial one with an environment and limits, held and
// immediate; a Zorbane one with an adapter and two nodes.
Job *small_job() {
    Job *j = new Job();
    j->schedd_host = "sched1";
    j->submit_host = "login1";
    j->number = 17;
    j->name = "sched1.17";
    // One day after the epoch, 2 January 1970 00:00 in UTC. A date made from it in local time
    // would vary with the zone, which is why the test sets TZ first.
    j->queue_date = 86400;
    Credential *c = j->credential();
    c->user_name = "ann";
    c->uid = 1001;
    c->group_name = "staff";
    c->gid = -2;  // printed unsigned

    Vector<string> env;
    env.insert(string("HOME=/home/ann"));
    env.insert(string("PATH=/bin"));
    // The returned index is kept because step a refers to this environment twice below, by index
    // and by the pointer looked up from it.
    int ei = j->addEnvironment(env);

    Step *a = make_step(0, "prep");
    a->user_priority = 60;
    a->sysprio = -3;
    a->umask = "22";
    a->sharing = 3;
    a->flags = Step::FLAG_USER_HOLD | Step::FLAG_IMMEDIATE | Step::FLAG_FAVORED;
    StepVars &v = a->editStepVars();
    v.step_class = "short";
    v.account = "proj7";
    v.initial_dir = "/home/ann";
    v.output = "out.$(jobid)";
    v.disk = int64_t(3) << 32;  // low half 0
    v.hold = 1;
    v.notification = StepVars::NOTIFY_ERROR;
    v.flags = StepVars::FLAG_RESTART | StepVars::FLAG_RESTART_ON_SAME_NODES;
    v.execute_dir_source = StepVars::EXEC_DIR_FROM_CONFIG;
    // The cast comes before the addition, so the sum is done in 64 bits: 4294967295 + 2 is
    // 4294967297, one more than 2 to the 32nd.
    v.cpu_proc_limit()._hard = int64_t(0xffffffff) + 2;  // low half 1
    v.cpu_proc_limit()._soft = 90;
    v.wall_clock_limit._hard = 3600;
    v.wall_clock_limit._soft = 3000;
    v.env_ref._index = ei;
    v.env_ref._env = j->environment(ei);
    v.blocking_type = 2;
    v.blocking_factor = 4;
    a->addNode(make_node("", 1, Task::MASTER, "/home/ann/prep.sh"));
    j->addStep(a);

    Step *b = make_step(1, "solve");
    b->job_type = 4;
    b->dependency = "prep == 0";
    AdapterReq *ad = new AdapterReq();
    ad->name = "sn_all";
    ad->comm = "MPI";
    ad->sharing = AdapterReq::NOT_SHARED;
    ad->subsystem = AdapterReq::US;
    ad->comm_level = AdapterReq::HIGH;
    ad->instances = 2;
    b->adapters.insert_last(ad);
    b->editStepVars().machine_order = 1;
    b->editStepVars().blocking_type = 1;
    b->editStepVars().zb_requirements = "(size >= 32)";
    b->addNode(make_node("left", 4, Task::PARALLEL, "/home/ann/solve"));
    b->addNode(make_node("right", 2, Task::UNSPECIFIED, "/home/ann/solve"));
    j->addStep(b);
    // The job is returned with no reference taken here. The caller takes one with get_ref before
    // using it and gives it up with rel_ref.
    return j;
}

// Addresses differ from run to run: a non-null one on an address line
// becomes "ADDR"; a null one stays as the stream prints it.
std::string dump_text(Job &j) {
    std::ostringstream out;
    jobdump::printJob(out, j);
    // Group 1 is the label and group 3 the blanks that pad it; group 2 is nested in group 1 and
    // goes unused. So "Step::", its padding and ":0x55d0" keep everything up to the colon and end
    // in "ADDR". Being static, the pattern is compiled once.
    static const std::regex address_line(
        "((\\w+::)|Credential::afsToken|Credential::dce_env|Job::Environment|"
        "StepList::jobstep|StepVars::EnvRef|EnvRef::Vector<string>)( *):0x[0-9a-f]+");
    std::istringstream in(out.str());
    std::string line, text;
    // getline drops the newline and the loop puts one back after each line, so the result ends in
    // a newline even if the dump does not.
    while (std::getline(in, line))
        text += std::regex_replace(line, address_line, "$1$3:ADDR") + "\n";
    return text;
}

}  // namespace

TEST(JobDump, SmallJobMatchesTheKeptText) {
    // The zone must be set, and tzset must make the C library read it, before the dump is written;
    // otherwise the kept text would match only on machines running in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    Job *j = small_job();
    j->get_ref("test");
    // The text is a copy of its own, so it stays valid after the reference to the job is released.
    std::string got = dump_text(*j);
    j->rel_ref("test");
    std::ifstream kept(MIROZ_SOURCE_DIR "/commands/testdata/jobdump.txt");
    // Stops here when the kept text cannot be opened, rather than reporting a mismatch against an
    // empty string.
    ASSERT_TRUE(kept.good());
    std::stringstream want;
    want << kept.rdbuf();
    EXPECT_EQ(got, want.str()) << got;
}

TEST(JobDump, LabelsAndLowHalves) {
    // The 26-character limit from both sides: "Job::" has 5 characters and gets 21 blanks,
    // "StepVars::cluster_option" has 24 and gets 2, and "StepVars::restart_from_ckpt" has 27 and
    // gets none.
    struct {
        const char *name;
        const char *want;
    } labels[] = {
        {"Job::", "Job::                     :"},
        {"StepVars::cluster_option", "StepVars::cluster_option  :"},
        {"StepVars::restart_from_ckpt", "StepVars::restart_from_ckpt:"},
        {"StepVars::restart_on_same_nodes", "StepVars::restart_on_same_nodes:"},
    };
    for (const auto &c : labels) {
        std::ostringstream out;
        jobdump::label(out, c.name);
        EXPECT_EQ(out.str(), c.want);
    }
    // 0xffffffff has all 32 low bits set, which reads as -1 when signed; 0x7fffffff is the largest
    // value that stays positive.
    EXPECT_EQ(jobdump::low32(int64_t(0xffffffff)), -1);
    EXPECT_EQ(jobdump::low32((int64_t(1) << 32) + 7), 7);
    EXPECT_EQ(jobdump::low32(-5), -5);
    EXPECT_EQ(jobdump::low32(0x7fffffff), 0x7fffffff);
}
