// Job mail and the monitor program's command line: which notification
// setting mails what, the bodies' headers and lines, the monitor program's
// argument vector and the state log's codes.
#include <gtest/gtest.h>

#include <string>

#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/ArgList.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace {

// Delivers nothing and reports success, so a test can read the collected text through body().
class CaptureMailer : public Mailer {
  public:
    int send() override { return 0; }
};

// Puts one job with one step into a real daemon and works on the record the daemon finds for
// "sched1.3.0", an id made of host, job number and step number.
class JobMailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new QdJob();
        job->schedd_host = "sched1";
        job->number = 3;
        job->name = "nightly";
        job->submit_time = 1700000000;
        step = new QdStep();
        step->number = 0;
        // 256 is the wait status of a plain exit with code 1, with no signal in its low seven
        // bits.
        step->completion_code = 1 << 8;
        job->addStep(step);
        // The test's own reference lets TearDown still use the job after the daemon has deleted
        // it.
        job->get_ref("test");
        ASSERT_EQ(0, daemon.insertJob(job, 0));
        record = daemon.findStep(string("sched1.3.0"), "test");
        ASSERT_NE(nullptr, record);
    }
    void TearDown() override {
        // The references go in the reverse order of taking: the step record's first, while the job
        // is still in the daemon, and the job's own last.
        record->rel_stepRef("test");
        daemon.deleteJob(job);
        job->rel_ref("test");
    }
    void add_master_task(const char *exe, const char *args) {
        Node *n = new Node();
        Task *t = new Task();
        // The MASTER mark makes this the task whose executable and arguments the header prints.
        t->parallel_type = Task::MASTER;
        t->vars().executable = exe;
        t->vars().exec_args = args;
        n->addTask(t);
        step->addNode(n);
    }
    // Calls the body writer directly, so neither the notification setting nor the sending takes
    // part.
    std::string completion(const string *extra = nullptr) {
        CaptureMailer m;
        m.initialize("ann", "", "nightly");
        daemon.mailJobCompletion(record, m, extra);
        return m.body().data();
    }

    QdDaemon daemon;
    QdJob *job = nullptr;
    QdStep *step = nullptr;
    ScheddStep *record = nullptr;
};

TEST(JobMailRules, TheNotificationSettingDecides) {
    enum {
        ALWAYS = StepVars::NOTIFY_ALWAYS,
        ERROR = StepVars::NOTIFY_ERROR,
        START = StepVars::NOTIFY_START,
        NEVER = StepVars::NOTIFY_NEVER,
        COMPLETE = StepVars::NOTIFY_COMPLETE
    };
    const int COMPL = QdDaemon::MAIL_ENDED, NONRE = QdDaemon::MAIL_NOT_RESTARTABLE,
              NOTRUN = QdDaemon::MAIL_CANNOT_RUN, REJ = QdDaemon::MAIL_REJECTED;
    // Each row is one call of mailWanted with its expected answer. The codes 9 and 1 << 8 differ
    // in the low seven bits, 9 against 0, which separates a signal from an exit code.
    struct Case {
        int setting, id, state, code;
        bool error, sent;
        const char *why;
    } cases[] = {
        {ALWAYS, COMPL, Step::COMPLETED, 0, false, true, "always: a clean end"},
        {ALWAYS, COMPL, Step::VACATED, 0, false, true, "always: vacated"},
        {NEVER, COMPL, Step::COMPLETED, 9, true, false, "never, whatever happened"},
        {START, NOTRUN, Step::NOTRUN, 0, true, false, "start: no end mail"},
        {ERROR, COMPL, Step::COMPLETED, 1 << 8, false, false, "error: an exit code is no error"},
        {ERROR, COMPL, Step::COMPLETED, 9, false, true, "error: killed by a signal"},
        {ERROR, COMPL, Step::REMOVED, 9, false, false,
         "error: the signal counts at Completed only"},
        {ERROR, NOTRUN, Step::NOTRUN, 0, false, true, "error: not run"},
        {ERROR, COMPL, Step::REMOVED, 0, true, true, "error: an error message on a machine"},
        {ERROR, NONRE, Step::REMOVED, 0, false, true, "error: not restartable"},
        {ERROR, REJ, Step::REJECTED, 0, false, true, "error: rejected too often"},
        {COMPLETE, COMPL, Step::COMPLETED, 0, false, true, "complete: completed"},
        {COMPLETE, NOTRUN, Step::NOTRUN, 0, false, true, "complete: not run"},
        {COMPLETE, COMPL, Step::REMOVED, 0, false, false, "complete: removed without error"},
        {COMPLETE, COMPL, Step::VACATED, 0, true, true, "complete: vacated with an error"},
        {COMPLETE, REJ, Step::REMOVED, 0, false, true, "complete: rejected too often"},
        {42, COMPL, Step::COMPLETED, 0, true, false, "an unknown setting"},
    };
    // The reason text is printed on a failure, since the values alone would not tell which row
    // broke.
    for (const Case &c : cases)
        EXPECT_EQ(c.sent, QdDaemon::mailWanted(c.setting, c.id, c.state, c.code, c.error)) << c.why;
}

TEST(JobMailRules, TimesAreDaysAndClockTime) {
    CaptureMailer m;
    m.initialize("ann", "", "s");
    // The sum is 183845 seconds, with a different figure in every place so that swapped fields
    // would show.
    QdDaemon::mailFormatTime(m, "Real Time:", 2 * 86400 + 3 * 3600 + 4 * 60 + 5);
    // Less than a minute still prints all the fields, with zero days.
    QdDaemon::mailFormatTime(m, "Job Step User Time:", 59);
    EXPECT_EQ("               Real Time:   2 03:04:05\n      Job Step User Time:   0 00:00:59\n",
              std::string(m.body().data()));
}

TEST_F(JobMailTest, ABatchStepShowsItsExecutableAndTheMachineMessages) {
    add_master_task("/bin/run", "-x 1");
    // The test gives up its reference once the machine is added, and the mail still reads the name
    // through the step.
    ScheddMachine *m = new ScheddMachine("node7");
    m->get_ref("test");
    step->addMachine(*m, Status::COMPLETED)
        ->setMessage("disk quota reached", Status::MESSAGE_ERROR);
    m->rel_ref("test");
    step->dispatch_count = 2;
    record->rejectCount = 1;
    step->start_time = 1700000100;
    // 3700 seconds after submission but 3600 after the start, so the expected 01:01:40 shows that
    // real time counts from submission.
    step->completion_date = 1700003700;
    step->state_code = Step::COMPLETED;
    // 90 and 30 seconds must add up to the total line of 00:02:00.
    step->usage_total().step_rusage.ru_utime.tv_sec = 90;
    step->usage_total().step_rusage.ru_stime.tv_sec = 30;
    std::string body = completion();
    // The date lines are matched by their labels only, because the printed time depends on the
    // local time zone.
    for (const char *line :
         {"\nMirozen Job Step: sched1.3.0\n", "\tExecutable: /bin/run\n",
          "\tExecutable arguments: -x 1\n", "\tState for machine: node7\n",
          "\tdisk quota reached\n", "This job step was dispatched to run 2 time(s).\n",
          "This job step was rejected by Starter 1 time(s).\n", "Submitted at: ", "Started at: ",
          "Completed at: ", "               Real Time:   0 01:01:40\n",
          "     Job Step User Time:   0 00:01:30\n", "    Total Job Step Time:   0 00:02:00\n",
          " Energy Consumption: N/A\n"})
        EXPECT_NE(std::string::npos, body.find(line)) << line << "\n" << body;
    // With a master task present the batch header must be the only one.
    EXPECT_EQ(std::string::npos, body.find("Interactive"));
}

// Each dispatch counts once, also when the negotiator's copy of the step
// (read in with the next start order) carries no count.
TEST_F(JobMailTest, TheMailCountsEveryDispatchOfTheStep) {
    // Starting from Idle, the move to Pending below is the first dispatch.
    step->state_code = Step::IDLE;
    daemon.requeueStep(record, Step::PENDING);
    EXPECT_EQ(1, step->dispatch_count);
    // Running adds nothing to the count; the next move back to Pending is the second dispatch.
    daemon.requeueStep(record, Step::RUNNING);
    daemon.requeueStep(record, Step::PENDING);  // no new dispatch from Pending to Pending
    daemon.requeueStep(record, Step::PENDING);
    EXPECT_EQ(2, step->dispatch_count);
    daemon.requeueStep(record, Step::IDLE);
    // The later count of 3, not 1, shows that the daemon keeps the total somewhere other than in
    // this field.
    step->dispatch_count = 0;  // as the start order's copy has it
    daemon.requeueStep(record, Step::PENDING);
    EXPECT_EQ(3, step->dispatch_count);
    step->state_code = Step::COMPLETED;
    std::string body = completion();
    EXPECT_NE(std::string::npos, body.find("This job step was dispatched to run 3 time(s).\n"))
        << body;
}

TEST_F(JobMailTest, ARemovedStepNamesItsCancellerOrNobody) {
    step->state_code = Step::REMOVE_PENDING;
    step->completion_date = 1700003700;
    // The step's message text serves as the canceller's name while a removal is pending.
    step->messages(string("bob"));
    std::string body = completion();
    EXPECT_NE(std::string::npos, body.find("The job step was canceled by bob at: ")) << body;
    // The name is used once: a second mail of the removal has none.
    body = completion();
    EXPECT_EQ(std::string::npos, body.find("canceled by")) << body;
    EXPECT_NE(std::string::npos, body.find("The job step was canceled at: ")) << body;
}

TEST_F(JobMailTest, AnInteractiveStepHasTheSingleHeaderLine) {
    job->job_type = Job::INTERACTIVE;
    // The step does have a master task, so it is the job type alone that brings the interactive
    // header.
    add_master_task("/bin/run", "-x 1");
    std::string body = completion();
    // Position 0 means the body opens with this header, its leading empty line included.
    EXPECT_EQ(0u, body.find("\nInteractive Mirozen Job Step: sched1.3.0\n")) << body;
    EXPECT_EQ(std::string::npos, body.find("Executable")) << body;
}

TEST_F(JobMailTest, NonRestartableTextGoesUnderTheHeaderOrTheFirstMachine) {
    add_master_task("/bin/run", "");
    {
        // No machine is on the step yet, so the text arrives as the extra line, right after the
        // empty arguments line.
        CaptureMailer m;
        m.initialize("ann", "", "nightly");
        daemon.mailCompleteNonrestartable(record, m);
        std::string body = m.body().data();
        EXPECT_NE(std::string::npos,
                  body.find("\tExecutable arguments: \n\tNon restartable completion state.\n"))
            << body;
    }
    ScheddMachine *m1 = new ScheddMachine("node1");
    m1->get_ref("test");
    // From here on the text has to be stored in this machine's status and appear under its name.
    step->addMachine(*m1, Status::VACATED);
    m1->rel_ref("test");
    CaptureMailer m;
    m.initialize("ann", "", "nightly");
    daemon.mailCompleteNonrestartable(record, m);
    std::string body = m.body().data();
    EXPECT_NE(std::string::npos,
              body.find("\tState for machine: node1\n\tNon restartable completion state.\n"))
        << body;
}

TEST_F(JobMailTest, TheMonitorProgramsArgumentsAndTheStateLogCodes) {
    job->monitor_program = "/usr/bin/mzstepnotify";
    job->monitor_arg = "host1:4000";
    ArgList args;
    // The vector holds the program, the step id, the monitor argument, the state name and the
    // completion code. The last is the raw 256, not the exit code 1.
    ASSERT_EQ(0, QdDaemon::trackerArguments(step, Step::COMPLETED, args));
    ASSERT_EQ(5, args.count());
    const char *want[] = {"/usr/bin/mzstepnotify", "sched1.3.0", "host1:4000", "Completed", "256"};
    for (int i = 0; i < 5; i++) EXPECT_STREQ(want[i], args.arg(i)) << i;
    // The array must end with a null pointer after the last argument, as the exec functions
    // require.
    EXPECT_EQ(nullptr, args.argv()[5]);

    // Several states share one code, and the unknown state 99 gets 4, the same as Removed and Not
    // Run.
    struct Code {
        int state, code;
    } codes[] = {{Step::IDLE, 1},      {Step::STARTING, 2},       {Step::RUNNING, 2},
                 {Step::COMPLETED, 8}, {Step::REJECTED, 1},       {Step::REMOVED, 4},
                 {Step::NOTRUN, 4},    {Step::PREEMPTED, 16},     {Step::RESUME_PENDING, 16},
                 {Step::HOLD, 1},      {Step::REMOVE_PENDING, 4}, {99, 4}};
    for (const Code &c : codes) EXPECT_EQ(c.code, QdDaemon::stateLogCode(c.state)) << c.state;
}

}  // namespace
