// mzq -s diagnoses from fixture steps: the central manager's reason for an
// Idle or Not Queued step by its flag bits and their precedence, the
// dependency and preemption waits, deferred, not analysed and consumable
// hold steps, and the banner.
#include "commands/MzqDiagnostics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "commands/MzqRecords.h"
#include "commands/MzqStepAnalysis.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "testing/LogCapture.h"

namespace {

// Builds one job with one step, sched1.17.0, owned by ann in group chem and class short; the
// expected sentences use these names.
class MzqDiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new Job();
        // Holds the job for the length of the test; TearDown gives back the reference under the
        // same label.
        job->get_ref("test");
        job->schedd_host = "sched1";
        job->number = 17;
        job->credential()->user_name = "ann";
        step = static_cast<Step *>(Step::allocate());
        step->editStepVars().step_class = "short";
        step->editStepVars().group = "chem";
        job->addStep(step);
    }
    // Drops the job's reference only. The step was handed to the job with addStep and is not
    // released separately here.
    void TearDown() override { job->rel_ref("test"); }
    // The step as a record, its diagnosis printed by run; the text printed.
    template <class F>
    std::string printed(F run) {
        // The records are built anew on each call, so changes made to the step since the last call
        // are seen. They end with this function, so run must not keep the pointer it receives.
        MzqRecords recs;
        recs.add(job);
        // Starts after the record is built, so the text holds only what run prints.
        LogCapture cap(D_ALWAYS);
        run(recs.steps()[0]);
        std::string all;
        // Joined without separators, because the printed texts carry their own newlines.
        for (const std::string &l : cap.lines()) all += l;
        return all;
    }
    Job *job = nullptr;
    Step *step = nullptr;
};

// The first row for each of the two states sets two bits, which checks precedence; most other rows
// set a single bit to tie it to its sentence.
TEST_F(MzqDiagnosticsTest, NegotiatorMessagesByStateAndBit) {
    struct Case {
        int state;
        // Unsigned because 0x80000000 does not fit an int; the loop casts it when it stores the
        // word in the step.
        unsigned flags;
        const char *want;
    } cases[] = {
        {Step::NOTQUEUED, 0x02000000u | 0x20u,
         "The Miroz_schedd daemon of the machine that schedules this job step is down.\n"},
        {Step::NOTQUEUED, 0x40000000u,
         "This job step has a dependency which is not yet resolved.\n"},
        {Step::NOTQUEUED, 0x20u,
         "User = ann has reached the maximum number of job steps allowed in the queue.\n"},
        {Step::NOTQUEUED, 0x40u,
         "Group = chem has reached the maximum number of job steps allowed in the queue.\n"},
        {Step::NOTQUEUED, 0x80u,
         "User = ann has reached the maximum number of job steps allowed in the queue for class "
         "short.\n"},
        {Step::NOTQUEUED, 0x20000000u,
         "User = ann or Group = chem has reached the maximum number jobs allowed in the queue.\n"},
        {Step::IDLE, 0x80000000u | 0x04000000u,
         "The scheduling machine associated with this job step is at the max_jobs_scheduled "
         "limit.\n"},
        {Step::IDLE, 0x04000000u,
         "Class = short has reached the maximum number jobs allowed running.\n"},
        {Step::IDLE, 0x08000000u,
         "User = ann has reached the maximum number jobs allowed running.\n"},
        {Step::IDLE, 0x10000000u,
         "Group = chem has reached the maximum number jobs allowed running.\n"},
        {Step::IDLE, 0x2000u,
         "User = ann has reached the maximum number of job steps allowed running in class "
         "short.\n"},
        {Step::IDLE, 0x400u,
         "Class = short has reached the maximum number of total tasks allowed running.\n"},
        {Step::IDLE, 0x100u,
         "User = ann has reached the maximum number of total tasks allowed running.\n"},
        {Step::IDLE, 0x200u,
         "Group = chem has reached the maximum number of total tasks allowed running.\n"},
        {Step::IDLE, 0x800u,
         "User = ann has reached the maximum number of total tasks allowed running in class "
         "short.\n"},
        // A Not Queued bit on an idle step, and any bit on a running step: nothing.
        {Step::IDLE, 0x20u, "\n"},
        {Step::RUNNING, 0x08000000u, "\n"},
        {Step::NOTQUEUED, 0, "\n"},
    };
    for (const Case &c : cases) {
        // Both fields are set for each row, so nothing carries over from the row before.
        step->state_code = c.state;
        step->flags = static_cast<int>(c.flags);
        EXPECT_EQ(c.want, GetNegotiatorMessage(step)) << c.state << " " << std::hex << c.flags;
    }
    EXPECT_EQ("\n", GetNegotiatorMessage(nullptr));

    // A data staging dependency comes after an unresolved dependency and
    // before the queue limits.
    step->state_code = Step::NOTQUEUED;
    step->editStepVars().dstg_dependency = "stage_in == 0";
    // The user's queue limit is set as well, so this shows the staging row winning over it.
    step->flags = static_cast<int>(0x20u);
    EXPECT_EQ("This job step has a data staging dependency which is not yet resolved.\n",
              GetNegotiatorMessage(step));
    // The staging dependency is still in place here, yet the row for the flagged dependency comes
    // earlier in the table.
    step->flags = static_cast<int>(0x40000000u);
    EXPECT_EQ("This job step has a dependency which is not yet resolved.\n",
              GetNegotiatorMessage(step));
}

TEST_F(MzqDiagnosticsTest, FlagCheckPrintsTheReasonTheDependencyAndThePreemptionWaits) {
    const std::string state_nq = "Step state                       : Not Queued\n";
    step->state_code = Step::NOTQUEUED;
    step->flags = static_cast<int>(0x40000000u);
    step->dependency = "prep == 0";
    int rc = 0;
    // The return value leaves through the captured rc, since printed itself returns the text. It
    // is therefore compared only after this statement has run.
    EXPECT_EQ(state_nq +
                  "This job step has a dependency which is not yet resolved.\n"
                  "The following dependency expression is associated with this job step: "
                  "prep == 0\n",
              printed([&](MzqStepRec *r) { rc = NegotiatorFlagCheck(r); }));
    EXPECT_EQ(1, rc);
    // Without an expression only the reason.
    step->dependency = "";
    // The bit stays set while the expression is empty; the line that would quote the expression is
    // left out altogether.
    EXPECT_EQ(state_nq + "This job step has a dependency which is not yet resolved.\n",
              printed([&](MzqStepRec *r) { NegotiatorFlagCheck(r); }));

    // An idle step with only max_jobs_scheduled and no waits: the state line, 0.
    step->state_code = Step::IDLE;
    // This bit has a sentence in the idle table, but NegotiatorFlagCheck goes on only for Not
    // Queued bits or preemption waits, so that sentence is not printed.
    step->flags = static_cast<int>(0x80000000u);
    EXPECT_EQ("Step state                       : Idle\n",
              printed([&](MzqStepRec *r) { rc = NegotiatorFlagCheck(r); }));
    EXPECT_EQ(0, rc);

    // Waiting for preemptions.
    step->flags = 0;
    // Two entries, to show that the steps come out one per line in the order they were added.
    step->preempt_wait_list.insert(string("sched1.3.0"));
    step->preempt_wait_list.insert(string("sched2.9.1"));
    // With the flag word at 0, the waits alone carry the check past its early return and make the
    // result 1.
    EXPECT_EQ(
        "Step state                       : Idle\n"
        "This job step is scheduled to run but is waiting for the following job steps to "
        "be preempted:\n\tsched1.3.0\n\tsched2.9.1\n",
        printed([&](MzqStepRec *r) { rc = NegotiatorFlagCheck(r); }));
    EXPECT_EQ(1, rc);
    EXPECT_EQ(-1, NegotiatorFlagCheck(nullptr));
}

// A step whose dependency can never be met says so in both listings; one
// without a reason keeps the plain not-analysed sentence.
TEST_F(MzqDiagnosticsTest, ANotRunStepShowsTheReasonItWillNotRun) {
    // The text ends in a newline of its own, which matters for the count of empty lines in the
    // comparison at the end.
    const std::string why =
        "Miroz_negotiator: 2544-869 Step sched1.17.1 was marked \"not runnable\" at Mon Dec 28 "
        "00:00:00 2026 due to dependency.\n";
    step->state_code = Step::NOTRUN;
    // Without messages there is no reason to give, so the general sentence is expected below.
    EXPECT_EQ("\n", GetNegotiatorMessage(step));
    std::string out = printed([](MzqStepRec *r) { ShowNonWaitingDiag(r); });
    EXPECT_NE(std::string::npos, out.find("no attempt has been made")) << out;

    step->messages(string(why.c_str()));
    EXPECT_EQ(why, GetNegotiatorMessage(step));
    out = printed([](MzqStepRec *r) { ShowNonWaitingDiag(r); });
    // The reason is printed between two added newlines. With the one it already ends in, an empty
    // line stands before it and another after it.
    EXPECT_EQ("Step state                       : Not Run\n\n" + why + "\n", out);
}

TEST_F(MzqDiagnosticsTest, DeferredNotAnalysedConsumableHoldAndBanner) {
    step->state_code = Step::DEFERRED;
    // An hour ahead, so the date is still in the future when the diagnosis reads the clock. The
    // date printed changes from run to run, so only the text before it is compared.
    step->editStepVars().start_date = time(nullptr) + 3600;
    std::string out = printed([](MzqStepRec *r) { ShowDeferredDiag(r); });
    EXPECT_EQ(0u, out.find("Step state                       : Deferred\n"
                           "The job is being held until "))
        << out;
    // printed builds a new record, so the changed date reaches the diagnosis.
    step->editStepVars().start_date = 1000;  // in the past
    EXPECT_EQ(
        "Step state                       : Deferred\n"
        "The mzq command is unable to determine the reason why this job step is in this "
        "state.\n",
        printed([](MzqStepRec *r) { ShowDeferredDiag(r); }));

    step->state_code = Step::RUNNING;
    EXPECT_EQ(
        "Step state                       : Running\n"
        "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been "
        "made to determine why this job step has not been started.\n",
        printed([](MzqStepRec *r) { ShowNonWaitingDiag(r); }));

    step->state_code = Step::HOLD;
    // A system hold alone is not enough: without 0x8000 the function must print nothing and return
    // 0.
    step->flags = Step::FLAG_SYSTEM_HOLD;
    // Starts at 1 so that the 0 expected below can only come from the call.
    int rc = 1;
    EXPECT_EQ("", printed([&](MzqStepRec *r) { rc = PrintConsResModifyHold(r); }));
    EXPECT_EQ(0, rc);
    step->flags = Step::FLAG_SYSTEM_HOLD | 0x8000;
    out = printed([&](MzqStepRec *r) { rc = PrintConsResModifyHold(r); });
    EXPECT_EQ(1, rc);
    // Compares just the beginning: the state's name, the empty line and the first sentence of the
    // explanation.
    EXPECT_EQ(0u, out.find("The status of job step is : System Hold\n\nThe "
                           "ENFORCE_RESOURCE_SUBMISSION keyword is true. \n"))
        << out;

    // The banner joins host, job number and step number, so the step now reads sched1.17.2.
    step->number = 2;
    EXPECT_EQ("\n===== EVALUATIONS FOR JOB STEP sched1.17.2 =====\n\n",
              printed([](MzqStepRec *r) { Print_MZQDS_SimpleBanner(r); }));
}

}  // namespace

namespace {

// The whole analysis of one step as mzq -s prints it.
class MzqStepAnalysisTest : public MzqDiagnosticsTest {
  protected:
    // Runs AnalyseStep on the step as it stands and returns its output. The two switches are the
    // long listing and the warning about an external scheduler, both off unless a test asks for
    // them.
    std::string analysed(bool long_listing = false, bool api = false) {
        return printed([&](const MzqStepRec *r) { AnalyseStep(r, long_listing, api); });
    }
};

TEST_F(MzqStepAnalysisTest, EachStateGetsItsDiagnosis) {
    // The step number is left at 0 in this test, hence the last part of the name.
    const std::string banner = "\n===== EVALUATIONS FOR JOB STEP sched1.17.0 =====\n\n";
    step->state_code = Step::IDLE;
    EXPECT_EQ(banner +
                  "Step state                       : Idle\n"
                  "This step is waiting to be scheduled.\n",
              analysed());
    // The external scheduler's warning comes first, between empty lines.
    std::string api = analysed(false, true);
    // Finding the text at exactly the banner's length proves that the warning follows it directly,
    // ahead of the state line.
    EXPECT_EQ(banner.size(), api.find("\nThe configuration keyword SCHEDULER_TYPE is set to API."))
        << api;
    // The central manager's reasons with the time it considered the step.
    step->setMessages(string("Not enough free machines.\n"));
    std::string why = analysed();
    // The step has no time of consideration, so the label is followed by nothing.
    EXPECT_NE(std::string::npos, why.find("Considered for scheduling at     : \n")) << why;
    // An unset time must not be formatted as a date, which in most zones would show up as the year
    // 1970.
    EXPECT_EQ(std::string::npos, why.find("1970")) << why;
    EXPECT_NE(std::string::npos, why.find("\n\nNot enough free machines.\n\n")) << why;
    // Cleared so that the reservation is looked at without these reasons; messages left on the
    // step would also reach the later states.
    step->clearMessages();
    step->reservation_id = "sched1.3.r";
    EXPECT_NE(std::string::npos,
              analysed().find("Reservation ID                   : sched1.3.r\nThe step can only "
                              "start after the reservation becomes active.\n"));
    step->reservation_id = "";

    step->state_code = Step::RUNNING;
    std::string running = analysed();
    // Position 0 means that nothing is printed ahead of the banner when the long listing is off.
    EXPECT_EQ(0u, running.find(banner + "Step state                       : Running\n")) << running;
    EXPECT_EQ(std::string::npos, running.find("waiting to be scheduled")) << running;

    // A Not Run step shows the central manager's reasons; without any it
    // is not analysed.
    step->state_code = Step::NOTRUN;
    // The messages were cleared above, so the Not Run step has no reason to show and gets the
    // general sentence.
    EXPECT_NE(std::string::npos, analysed().find("no attempt has been made")) << analysed();
    step->setMessages(string("Step cannot run under this scheduler.\n"));
    // The whole output is compared, so the reason must replace the general sentence rather than
    // join it.
    EXPECT_EQ(banner +
                  "Step state                       : Not Run\n\n"
                  "Step cannot run under this scheduler.\n\n",
              analysed());
    step->clearMessages();

    step->state_code = Step::DEFERRED;
    step->editStepVars().start_date = int64_t(time(nullptr)) + 3600;
    std::string deferred = analysed();
    EXPECT_NE(std::string::npos, deferred.find("The job is being held until")) << deferred;

    // With -l the long block comes first.
    std::string with_long = analysed(true);
    EXPECT_EQ(0u, with_long.find("===== Job Step sched1.17.0 =====\n")) << with_long;
    // Checks order and presence in one step: if "Cluster Option" were missing, find would return
    // npos, the largest position, and the comparison would fail.
    EXPECT_LT(with_long.find("Cluster Option"), with_long.find("EVALUATIONS")) << with_long;
}

}  // namespace
