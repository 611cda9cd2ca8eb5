// The records of a step made on first use (what a task executes, the
// step's usage totals, its process limits): a step carries and writes them
// as before, field for field, and one that arrives with them unset keeps
// none.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "testing/ContextDump.h"

namespace {

// A step with one node of two tasks, as a schedd sends it.
JobStep *sample_step() {
    JobStep *s = new JobStep;
    s->number = 3;
    s->editStepVars().step_class = "batch";
    s->editStepVars().wall_clock_limit._hard = 600;
    Node *n = new Node;
    for (int i = 0; i < 2; i++) {
        Task *t = new Task;
        t->index = i;
        n->addTask(t);
    }
    s->addNode(n);
    s->get_ref("test");
    return s;
}

std::vector<Task *> tasks_of(Step *s) {
    std::vector<Task *> out;
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n != nullptr; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            out.push_back(t);
    }
    return out;
}

std::string bytes_of(Step *s) {
    WireRecord w;
    EXPECT_TRUE(encode_element(w, s));
    return std::string(w.block.dptr, static_cast<size_t>(w.block.dsize));
}

// The step decoded from its own wire form, and the objects the decoded
// step holds (its Contexts alive after the read minus before).
struct Received {
    Step *step = nullptr;
    int objects = 0;
};

Received round_trip(Step *sent) {
    WireRecord w;
    EXPECT_TRUE(encode_element(w, sent));
    Received r;
    const int before = Context::live_objects();
    r.step = decode_object<Step>(w);
    r.objects = Context::live_objects() - before;
    if (r.step) r.step->get_ref("test");
    return r;
}

std::vector<ProcessLimit *> process_limits(StepVars &v) {
    return {&v.core_proc_limit(),  &v.cpu_proc_limit(),    &v.data_proc_limit(),
            &v.as_proc_limit(),    &v.nproc_proc_limit(),  &v.memlock_proc_limit(),
            &v.locks_proc_limit(), &v.nofile_proc_limit(), &v.file_proc_limit(),
            &v.rss_proc_limit(),   &v.stack_proc_limit(),  &v.saved_core_limit(),
            &v.saved_cpu_limit(),  &v.saved_data_limit(),  &v.saved_file_limit(),
            &v.saved_rss_limit(),  &v.saved_stack_limit()};
}

TEST(LazyRecords, UnsetRecordsAreWrittenAsFreshOnesAndNotKeptOnArrival) {
    JobStep *untouched = sample_step();
    JobStep *made = sample_step();
    // Every record made, none set.
    made->usage_total();
    for (Task *t : tasks_of(made)) t->vars();
    process_limits(made->editStepVars());
    ASSERT_TRUE(made->hasUsageTotal());
    EXPECT_FALSE(untouched->hasUsageTotal());
    for (Task *t : tasks_of(untouched)) EXPECT_FALSE(t->hasVars());

    EXPECT_EQ(bytes_of(untouched), bytes_of(made));
    EXPECT_EQ(field_dump(*untouched), field_dump(*made));

    Received a = round_trip(untouched), b = round_trip(made);
    ASSERT_NE(a.step, nullptr);
    ASSERT_NE(b.step, nullptr);
    EXPECT_EQ(a.objects, b.objects) << "records that arrive unset are let go";
    EXPECT_FALSE(b.step->hasUsageTotal());
    for (Task *t : tasks_of(b.step)) EXPECT_FALSE(t->hasVars());
    EXPECT_EQ(bytes_of(b.step), bytes_of(untouched));
    EXPECT_EQ(field_dump(*b.step), field_dump(*untouched));
    // Reading a record that was never made makes none.
    const Step &reader = *b.step;
    EXPECT_EQ(reader.usage_total().step_rusage.ru_utime.tv_sec, 0);
    EXPECT_EQ(reader.stepVars().cpu_proc_limit()._hard, MzLimit::UNSET);
    EXPECT_EQ(reader.stepVars().cpu_proc_limit().getResource(), MzLimit::RES_CPU);
    EXPECT_FALSE(reader.hasUsageTotal());

    for (Step *s : {static_cast<Step *>(untouched), static_cast<Step *>(made), a.step, b.step})
        s->rel_ref("test");
}

// One field of a record set: it travels, the receiver keeps exactly that
// one record more than for a step with nothing set, and the two sides
// agree on every field.
TEST(LazyRecords, EachFieldSetTravelsAndKeepsItsRecord) {
    struct Case {
        const char *field;
        std::function<void(Step &)> set;
        int records;  // objects the receiver keeps for it
    };
    auto task_case = [](const char *field, std::function<void(TaskVars &)> f) {
        return Case{field, [f](Step &s) { f(tasks_of(&s)[1]->vars()); }, 1};
    };
    auto limit_case = [](const char *field, int which, std::function<void(ProcessLimit &)> f) {
        return Case{field, [which, f](Step &s) { f(*process_limits(s.editStepVars())[which]); }, 1};
    };
    std::vector<Case> cases = {
        task_case("executable", [](TaskVars &v) { v.executable = "/bin/prog"; }),
        task_case("exec_args", [](TaskVars &v) { v.exec_args = "-x 1"; }),
        task_case("exec_base", [](TaskVars &v) { v.exec_base = "prog"; }),
        task_case("exec_path", [](TaskVars &v) { v.exec_path = "/bin"; }),
        task_case("task_executable", [](TaskVars &v) { v.task_executable = "/bin/t"; }),
        task_case("task_exec_args", [](TaskVars &v) { v.task_exec_args = "a b"; }),
        task_case("task_exec_base", [](TaskVars &v) { v.task_exec_base = "t"; }),
        task_case("task_exec_path", [](TaskVars &v) { v.task_exec_path = "/usr/bin"; }),
        task_case("exec_size", [](TaskVars &v) { v.exec_size = int64_t(1) << 33; }),
        task_case("exec_size_flag", [](TaskVars &v) { v.exec_size_flag = 1; }),
        // The totals are two objects (their event list is one), an event
        // a third.
        {"step usage", [](Step &s) { s.usage_total().step_rusage.ru_utime.tv_sec = 7; }, 2},
        {"starter usage", [](Step &s) { s.usage_total().starter_rusage.ru_maxrss = 4096; }, 2},
        {"usage event", [](Step &s) { s.usage_total().addEvent(string("vacate"), 1000); }, 3},
        // The event list's own settings travel too.
        {"usage event list located by key",
         [](Step &s) {
             s.usage_total().events.insert(MZ_ContextListLocate, Element::allocate_int(1));
         },
         2},
        limit_case("limit source", 0, [](ProcessLimit &l) { l._source = 1; }),
        limit_case("limit flag", 1, [](ProcessLimit &l) { l._flag = 2; }),
        limit_case("limit soft only", 2, [](ProcessLimit &l) { l._soft = 50; }),
        limit_case("limit resource", 3, [](ProcessLimit &l) { l._resource = MzLimit::RES_CPU; }),
    };
    const char *limits[] = {"core",      "cpu",        "data",      "as",         "nproc",
                            "memlock",   "locks",      "nofile",    "file",       "rss",
                            "stack",     "saved core", "saved cpu", "saved data", "saved file",
                            "saved rss", "saved stack"};
    for (int i = 0; i < 17; i++)
        cases.push_back(limit_case(limits[i], i, [i](ProcessLimit &l) {
            l._hard = 100 + i;
            l._soft = 90 + i;
        }));

    JobStep *plain = sample_step();
    Received base = round_trip(plain);
    ASSERT_NE(base.step, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        JobStep *sent = sample_step();
        c.set(*sent);
        EXPECT_NE(bytes_of(sent), bytes_of(plain));
        Received got = round_trip(sent);
        ASSERT_NE(got.step, nullptr);
        EXPECT_EQ(got.objects, base.objects + c.records);
        EXPECT_EQ(field_dump(*got.step), field_dump(*sent));
        EXPECT_EQ(bytes_of(got.step), bytes_of(sent));
        got.step->rel_ref("test");
        sent->rel_ref("test");
    }
    base.step->rel_ref("test");
    plain->rel_ref("test");
}

// A step's successors are a list made with the first: a step without one
// walks none and lets a removal pass, and the list stays off the wire.
TEST(LazyRecords, SuccessorsAreMadeWithTheFirstAndStayOffTheWire) {
    JobStep *none = sample_step();
    JobStep *with = sample_step();
    JobStep *a = sample_step(), *b = sample_step();
    UiLink<Step> *cur = nullptr;
    EXPECT_EQ(none->nextSucc(cur), nullptr);
    none->removeSucc(a);
    EXPECT_EQ(none->succCount(), 0);

    with->addSucc(a);
    with->addSucc(b);
    std::vector<Step *> walked;
    cur = nullptr;
    while (Step *s = with->nextSucc(cur)) walked.push_back(s);
    EXPECT_EQ(walked, (std::vector<Step *>{a, b}));
    with->removeSucc(a);
    cur = nullptr;
    EXPECT_EQ(with->nextSucc(cur), b);
    EXPECT_EQ(with->nextSucc(cur), nullptr);
    EXPECT_EQ(bytes_of(with), bytes_of(none));
    EXPECT_EQ(field_dump(*with), field_dump(*none));

    for (JobStep *s : {none, with, a, b}) s->rel_ref("test");
}

}  // namespace
