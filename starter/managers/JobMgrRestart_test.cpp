// The restart data the job managers hand to the system's restart, and the
// checkpoint variables they put into the step's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/SerialMgr.h"
#include "starter/managers/MpichMgr.h"
#include "starter/status/StarterStep.h"

namespace {

// Compares the complete restart text from setRestartData, and looks for single variables added by
// setCkptVars. SetUp builds one job with one step from fixed values before each test, and the
// managers under test are constructed on that job. Expected texts start from lines(), while has()
// searches a manager's environment.
class RestartDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new Job();
        // This reference keeps the job alive for the test; TearDown gives it back under the same
        // tag.
        job->get_ref("test");
        job->schedd_host = "sched.example";
        job->number = 7;
        job->name = "night";
        step = new StarterStep();
        step->addNode(new Node());
        StepVars &v = step->editStepVars();
        v.step_class = "small";
        v.account = "acct9";
        v.group = "physics";
        v.ckpt_dir = "/ckpt";
        v.ckpt_file = "run";
        job->addStep(step);
    }
    void TearDown() override { job->rel_ref("test"); }

    // Takes ownership of the returned array and frees it with delete[]. A null result becomes
    // "(null)", so the comparison fails with readable text instead of a crash.
    std::string data(JobMgr &m) {
        std::unique_ptr<char[]> b(m.setRestartData());
        return b ? std::string(b.get()) : std::string("(null)");
    }
    // Holds eight variables, which is where the count 0008 comes from. The step id joins host, job
    // number and step number: sched.example, 7 and 0. The pid is the test's own, since the
    // managers run in this process.
    std::string lines() const {
        return "MIROZ_STEP_ID=sched.example.7.0\nMIROZ_COMM_DIR=\nMIROZ_JOB_NAME=night\n"
               "MIROZ_STEP_CLASS=small\nMIROZ_STEP_ACCT=acct9\nMIROZ_STEP_GROUP=physics\n"
               "MIROZ_STARTD_PORT=0\nMIROZ_PID=" +
               std::to_string(getpid()) + "\n";
    }
    static bool has(JobMgr &m, const char *text) {
        for (const string &s : m.environment().userVars())
            if (s == text) return true;
        return false;
    }

    Job *job = nullptr;
    StarterStep *step = nullptr;
};

TEST_F(RestartDataTest, TheSerialManagersDataCountsItsRestartVariables) {
    SerialMgr m(job);
    EXPECT_EQ("MIROZENVC 0008 " + lines(), data(m));
}

// A child sleep setting is one more variable line, raising the count from 0008 to 0009. The other
// sleep setting appears in the tail as RESTART_SLEEP and leaves the count at 0008.
TEST_F(RestartDataTest, TheParallelManagersDataAddsTheSleepSettingsAndTheBatchMark) {
    struct Case {
        const char *what;
        bool interactive;
        std::vector<const char *> vars;
        std::string tail;
        const char *count;
    } cases[] = {
        {"batch, both sleep settings",
         false,
         {"MP_CHILD_RESTART_SLEEP=5", "MP_TARN_RESTART_SLEEP=7"},
         "MP_CHILD_RESTART_SLEEP=5\n RESTART_SLEEP 7 BATCH 1 ",
         "0009"},
        {"interactive, none", true, {}, " ", "0008"},
        {"batch, only the starter's sleep",
         false,
         {"MP_TARN_RESTART_SLEEP=3"},
         " RESTART_SLEEP 3 BATCH 1 ",
         "0008"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The job type decides whether the tail carries BATCH 1.
        job->job_type = c.interactive ? Job::INTERACTIVE : Job::BATCH;
        ParallelMgr p(job);
        MpichMgr q(job);
        for (const char *v : c.vars) {
            p.environment().addUserVar(string(v));
            q.environment().addUserVar(string(v));
        }
        // One expected text serves both managers, so a change in either one's output shows up
        // here.
        std::string want = std::string("ENVC ") + c.count + " " + lines() + c.tail;
        EXPECT_EQ(want, data(p));
        EXPECT_EQ(want, data(q));
    }
}

TEST_F(RestartDataTest, CheckpointVariablesFollowTheStepsSettingAndKind) {
    StepVars &v = step->editStepVars();
    {
        v.checkpoint = StepVars::CHECKPOINT_NO;
        SerialMgr s(job);
        ParallelMgr p(job);
        s.setCkptVars();
        p.setCkptVars();
        EXPECT_TRUE(s.environment().userVars().empty());
        EXPECT_TRUE(p.environment().userVars().empty());
    }
    // v refers to the step's own variables, so managers built after this see the new value.
    v.checkpoint = 3;
    {
        SerialMgr s(job);
        s.setCkptVars();
        EXPECT_TRUE(has(s, "CHECKPOINT=yes"));
        EXPECT_TRUE(has(s, "MIROZ_CKPT_FILE=/ckpt/run"));
        // An absolute checkpoint file stands as it is.
        v.ckpt_file = "/elsewhere/run";
        // A fresh manager is used because s already holds the earlier MIROZ_CKPT_FILE.
        SerialMgr t(job);
        t.setCkptVars();
        EXPECT_TRUE(has(t, "MIROZ_CKPT_FILE=/elsewhere/run"));
    }
    {
        ParallelMgr p(job);
        p.setCkptVars();
        EXPECT_TRUE(has(p, "CHECKPOINT=yes"));
        EXPECT_TRUE(has(p, "MP_CKPTFILE=/elsewhere/run"));
        EXPECT_TRUE(has(p, "MP_CKPTDIR=/ckpt"));
        // The parallel manager passes the file as MP_CKPTFILE and must not add the serial name as
        // well.
        EXPECT_FALSE(has(p, "MIROZ_CKPT_FILE=/elsewhere/run"));
    }
}

}  // namespace
