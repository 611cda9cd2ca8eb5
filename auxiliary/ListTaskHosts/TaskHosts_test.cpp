// The task host lister's walk over job answers built here: the order by
// task id across nodes, the master task left out, instances without a
// machine skipped, growth past the first 5000 entries, -s, the serial step,
// and the errors that end the program with status 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TaskHosts.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"

namespace {

// A task of the fixture: master or not, with its instances (task id,
// machine; an empty machine is an instance without one).
struct TaskShape {
    bool master;
    std::vector<std::pair<int, std::string>> instances;
};

Job *make_job(int mode, const std::vector<std::vector<TaskShape>> &nodes, int steps = 1) {
    Job *j = new Job();
    j->schedd_host = "sched1";
    for (int k = 0; k < steps; k++) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = k;
        s->job_type = mode;
        int index = 0;
        for (const auto &tasks : nodes) {
            Node *node = new Node();
            node->index = index++;
            for (const TaskShape &shape : tasks) {
                Task *t = new Task();
                t->parallel_type = shape.master ? Task::MASTER : Task::PARALLEL;
                for (const auto &[id, machine] : shape.instances) {
                    TaskInstance *ti = new TaskInstance();
                    ti->task_id = id;
                    ti->machine_name = machine.c_str();
                    t->addInstance(ti);
                }
                node->addTask(t);
            }
            s->addNode(node);
        }
        j->addStep(s);
    }
    return j;
}

struct Printed {
    int rc = -1;
    std::string out;
};

Printed print(void *job, int one_line) {
    Printed p;
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    p.rc = mz_print_task_hosts(job, one_line, out);
    fclose(out);
    p.out.assign(buf, size);
    free(buf);
    return p;
}

// The lister keeps its records to its end; between the cases the test
// releases them and starts again at the first capacity.
void release_records() {
    for (int i = 0; mz_task_info_array != nullptr && i < mz_task_info_count; i++) {
        free(mz_task_info_array[i]->machine_name);
        free(mz_task_info_array[i]);
    }
    free(mz_task_info_array);
    mz_task_info_array = nullptr;
    mz_task_info_count = 0;
    mz_task_info_array_size = 5000;
}

Printed print_once(void *job, int one_line) {
    Printed p = print(job, one_line);
    release_records();
    return p;
}

TEST(TaskHostsTest, ParallelStepsPrintTheirNonMasterHostsByTaskId) {
    struct Case {
        const char *what;
        std::vector<std::vector<TaskShape>> nodes;
        int rc;
        std::string lines, one_line;
    } cases[] = {
        {"tasks 0 to 3 on b, a, b, a across two nodes, instances out of order",
         {{{true, {{0, "b"}}}, {false, {{2, "b"}, {0, "b"}}}}, {{false, {{3, "a"}, {1, "a"}}}}},
         0,
         "b\na\nb\na\n",
         "b a b a"},
        {"only the master task", {{{true, {{0, "a"}, {1, "b"}}}}}, 1, "", ""},
        {"an instance without a machine is left out",
         {{{false, {{0, "a"}, {1, ""}, {2, "c"}}}}},
         0,
         "a\nc\n",
         "a c"},
        {"no nodes at all", {}, 1, "", ""},
        {"a node without tasks and a task without instances",
         {{}, {{false, {}}}, {{false, {{5, "z"}}}}},
         0,
         "z\n",
         "z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = make_job(1, c.nodes);
        Printed lines = print_once(job, 0);
        EXPECT_EQ(c.rc, lines.rc);
        EXPECT_EQ(c.lines, lines.out);
        Printed one = print_once(job, 1);
        EXPECT_EQ(c.rc, one.rc);
        EXPECT_EQ(c.one_line, one.out);
        Element::discard(job);
    }
}

TEST(TaskHostsTest, TheArrayGrowsPastItsFirstCapacity) {
    const int total = 12001;
    TaskShape shape{false, {}};
    // Given in descending order so that the sort has work to do.
    for (int id = total - 1; id >= 0; id--)
        shape.instances.push_back({id, "h" + std::to_string(id)});
    Job *job = make_job(1, {{shape}});
    Printed p = print(job, 0);
    EXPECT_EQ(0, p.rc);
    EXPECT_EQ(15000, mz_task_info_array_size);
    EXPECT_EQ(total, mz_task_info_count);
    release_records();
    std::string expected;
    for (int id = 0; id < total; id++) expected += "h" + std::to_string(id) + "\n";
    EXPECT_EQ(expected, p.out);
    Element::discard(job);
}

TEST(TaskHostsTest, ASerialStepPrintsItsFirstInstanceEvenOfAMasterTask) {
    Job *job = make_job(0, {{{true, {{4, "solo"}, {5, "other"}}}}});
    Printed p = print_once(job, 0);
    EXPECT_EQ(0, p.rc);
    EXPECT_EQ("solo\n", p.out);
    p = print_once(job, 1);
    EXPECT_EQ("solo", p.out);
    Element::discard(job);

    job = make_job(0, {{{false, {{0, ""}}}}});
    EXPECT_EQ(1, print_once(job, 0).rc);
    Element::discard(job);
    job = make_job(0, {});
    EXPECT_EQ(1, print_once(job, 0).rc);
    Element::discard(job);
}

TEST(TaskHostsTest, AnUnexpectedAnswerEndsWithItsMessageAndStatusTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Job *two = make_job(1, {{{false, {{0, "a"}}}}}, 2);
    EXPECT_EXIT(print(two, 0), ::testing::ExitedWithCode(2),
                "mz_get_data\\(\\) Error: An unexpected number of job step count is returned.");
    Element::discard(two);

    Job *none = new Job();
    EXPECT_EXIT(print(none, 0), ::testing::ExitedWithCode(2),
                "An unexpected number of job step count is returned.");
    Element::discard(none);

    Job *pvm = make_job(3, {{{false, {{0, "a"}}}}});
    EXPECT_EXIT(print(pvm, 0), ::testing::ExitedWithCode(2),
                "This program supports only Serial and Parallel job types. PVM, NQS, and Zorbane "
                "jobs are not supported.");
    Element::discard(pvm);

    // A number read from an object of another kind fails the read.
    Node *node = new Node();
    EXPECT_EXIT(print(node, 0), ::testing::ExitedWithCode(2),
                "Error: mz_get_data\\(\\) for MZ_JobStepCount failed. Return Code = -1");
    Element::discard(node);
}

}  // namespace
