// The negotiator's table of settings records: alike steps of any jobs hold
// one record, a step that differs in one value keeps its own, a change
// after the sharing copies, and records no step holds are let go.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/StepVarsSharing.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"

namespace {

using Edit = std::function<void(Job &, StepVars &)>;

// A job of one step of a batch step's usual settings, changed by edit.
Job *job_of(int number, const Edit &edit = nullptr) {
    Job *job = new Job;
    job->get_ref("test");
    job->schedd_host = "sched1";
    job->number = number;
    JobStep *s = new JobStep;
    StepVars &v = s->editStepVars();
    v.step_class = "batch";
    v.group = "physics";
    v.setWallClockLimit(3600, 3600);
    job->addStep(s);
    if (edit) edit(*job, s->editStepVars());
    return job;
}

Step *step_of(Job *job) {
    UiLink<Step> *cur = nullptr;
    return job->getFirstStep(cur);
}

struct Jobs {
    std::vector<Job *> held;
    ~Jobs() {
        for (Job *j : held) j->rel_ref("test");
    }
    Job *add(Job *j) {
        held.push_back(j);
        return j;
    }
};

TEST(StepVarsTable, StepsOfAlikeSettingsShareOneRecordAcrossJobsAndADifferenceKeepsItsOwn) {
    // Each job's environment is its own, even of the same content.
    const Edit environment = [](Job &j, StepVars &v) {
        Vector<string> env;
        env.insert(string("HOME=/u/a"));
        v.env_ref._index = j.addEnvironment(env);
        v.env_ref._env = j.environment(v.env_ref._index);
    };
    struct Case {
        const char *name;
        Edit first, second;
        bool shared;
    };
    const Case cases[] = {
        {"the same settings", nullptr, nullptr, true},
        {"the same settings set again", nullptr, [](Job &, StepVars &v) { v.step_class = "batch"; },
         true},
        {"a limit made but left unset", nullptr,
         [](Job &, StepVars &v) { v.default_wall_clock_limit(); }, true},
        {"the same comment", [](Job &, StepVars &v) { v.comment = "late"; },
         [](Job &, StepVars &v) { v.comment = "late"; }, true},
        {"the wall clock", nullptr, [](Job &, StepVars &v) { v.wall_clock_limit._hard = 60; },
         false},
        {"the class", nullptr, [](Job &, StepVars &v) { v.step_class = "small"; }, false},
        {"a comment", nullptr, [](Job &, StepVars &v) { v.comment = "late"; }, false},
        {"a process limit", nullptr, [](Job &, StepVars &v) { v.stack_proc_limit()._hard = 5; },
         false},
        {"the priority", nullptr, [](Job &, StepVars &v) { v.user_priority = 51; }, false},
        {"an environment of the same content", environment, environment, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepVarsTable table;
        Jobs jobs;
        Job *first = jobs.add(job_of(1, c.first));
        Job *second = jobs.add(job_of(2, c.second));
        const std::string sent_first = step_of(first)->stepVars().valueKey();
        const std::string sent_second = step_of(second)->stepVars().valueKey();
        table.shareInto(*first);
        table.shareInto(*second);
        Step *a = step_of(first);
        Step *b = step_of(second);
        EXPECT_EQ(c.shared, a->shared_vars.sharedWith(b->shared_vars));
        EXPECT_EQ(c.shared ? 1u : 2u, table.size());
        // Each step and the table hold the record.
        EXPECT_EQ(c.shared ? 3 : 2, a->shared_vars.holders());
        EXPECT_EQ(c.shared ? 3 : 2, b->shared_vars.holders());
        // Every step reads what it was sent, its own environment too.
        EXPECT_EQ(sent_first, a->stepVars().valueKey());
        EXPECT_EQ(sent_second, b->stepVars().valueKey());
        EXPECT_EQ(second->environment(0), b->stepVars().env_ref._env);
    }
}

TEST(StepVarsTable, AChangeAfterTheSharingIsTheChangingStepsOwn) {
    StepVarsTable table;
    Jobs jobs;
    std::vector<Step *> s;
    for (int n = 1; n <= 3; n++) {
        Job *j = jobs.add(job_of(n));
        table.shareInto(*j);
        s.push_back(step_of(j));
    }
    const StepVars *shared = &s[0]->stepVars();
    ASSERT_EQ(4, s[0]->shared_vars.holders());

    // A modify of the second job's step.
    s[1]->editStepVars().wall_clock_limit._hard = 7200;
    EXPECT_EQ(7200, s[1]->stepVars().wall_clock_limit._hard);
    for (int i : {0, 2}) {
        EXPECT_EQ(shared, &s[i]->stepVars());
        EXPECT_EQ(3600, s[i]->stepVars().wall_clock_limit._hard);
    }
    EXPECT_EQ(3, s[0]->shared_vars.holders());
    // The table's record still reads as it was: a later alike step takes it.
    Job *later = jobs.add(job_of(4));
    table.shareInto(*later);
    EXPECT_EQ(shared, &step_of(later)->stepVars());
    EXPECT_EQ(1u, table.size());
    // A step whose record was the table's first changes a copy too.
    s[0]->editStepVars().hold = 1;
    EXPECT_EQ(0, step_of(later)->stepVars().hold);
    EXPECT_EQ(shared, &step_of(later)->stepVars());
}

TEST(StepVarsTable, RecordsNoStepHoldsAreLetGo) {
    StepVarsTable table;
    {
        Jobs jobs;
        for (int n = 1; n <= 4; n++)
            table.shareInto(
                *jobs.add(job_of(n, [n](Job &, StepVars &v) { v.user_priority = n % 2; })));
        EXPECT_EQ(2u, table.size());
    }
    table.forgetUnheld();
    EXPECT_EQ(0u, table.size());

    // Jobs that come and go, each of settings of its own: the table lets
    // their records go by itself, without growing with every job.
    const int N = 10000;
    for (int n = 1; n <= N; n++) {
        Job *j = job_of(n, [n](Job &, StepVars &v) { v.wall_clock_limit._hard = n; });
        table.shareInto(*j);
        j->rel_ref("test");
    }
    EXPECT_LT(table.size(), size_t(N) / 4);
    // A record a step still holds is kept.
    Jobs jobs;
    Step *kept = step_of(jobs.add(job_of(1)));
    table.shareInto(*jobs.held.back());
    table.forgetUnheld();
    EXPECT_EQ(1u, table.size());
    EXPECT_EQ(2, kept->shared_vars.holders());
}

TEST(StepVarsTable, IntakeThreadsShareAndStepsChangeAndGoAtOnce) {
    // Several intake threads take in alike jobs while the steps taken in
    // change their settings and go on other threads.
    StepVarsTable table;
    constexpr int THREADS = 4, JOBS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&table, t] {
            for (int n = 0; n < JOBS; n++) {
                Job *j = job_of(t * JOBS + n, [n](Job &, StepVars &v) { v.user_priority = n % 3; });
                table.shareInto(*j);
                Step *s = step_of(j);
                EXPECT_EQ(n % 3, s->stepVars().user_priority);
                if (n % 2) s->editStepVars().hold = 1;
                EXPECT_EQ("batch", std::string(s->stepVars().step_class.data()));
                j->rel_ref("test");
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_LE(table.size(), 3u);
    table.forgetUnheld();
    EXPECT_EQ(0u, table.size());
}

}  // namespace
