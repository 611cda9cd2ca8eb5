// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// The message hook receives just the text, so collect needs a string at namespace scope to append
// to. Messages pile up until cleared, which lets one test look for several of them.
std::string messages;
void collect(const char *text) { messages += text; }

// Gives each test an empty message buffer and no cluster option, and unhooks collect afterwards so
// that later code does not write into messages.
class JobActions : public ::testing::Test {
  protected:
    void SetUp() override {
        messages.clear();
        DebugFlags = D_ALWAYS;
        ExternDprintfRoutine = collect;
        X_option.clear();
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        X_option.clear();
    }
};

// Leaves step_number at its default, which is why the expected step identifiers below end in ".0",
// as in "h.1.0".
GuiProc job(const char *host, int number, const char *owner) {
    GuiProc r;
    r.id_host = host;
    r.job_number = number;
    r.owner = owner;
    return r;
}

TEST_F(JobActions, CancelLeavesOutAForeignJobWithItsMessages) {
    GuiProc a = job("h", 1, "amy"), b = job("h", 2, "zed"), c = job("h", 3, "amy");
    JobActor amy;
    amy.name = "amy";
    X_option = " -X c2 ";
    // Kind 3 accepts amy's own jobs 1 and 3. Job 2 belongs to zed and amy has no admin classes or
    // groups yet, so it drops out while the order of the others is kept.
    Argv argv = job_command_all({"mzcancel"}, {&a, &b, &c}, true, true, 3, amy);
    EXPECT_EQ((Argv{"mzcancel", "-X", "c2", "h.1.0", "h.3.0"}), argv);
    EXPECT_NE(std::string::npos,
              messages.find("2539-052 You do not own Job 2.0.  Access to this job denied."));
    // The refused job leaves two messages, since the owner test reports before the class and group
    // lists are tried.
    EXPECT_NE(std::string::npos, messages.find("2539-081 You do not have the needed admin"));
    EXPECT_NE(std::string::npos, messages.find("You cannot access Job h.2.0."));
    // Nothing left: 2539-083 and nothing to run.
    messages.clear();
    // The prefix and the option words are dropped too: with report_none set, no passing job means
    // a wholly empty vector.
    EXPECT_TRUE(job_command_all({"mzcancel"}, {&b}, true, true, 3, amy).empty());
    EXPECT_NE(std::string::npos, messages.find("2539-083 No valid jobs selected."));
    // A class administrator passes for the class.
    b.job_class = "batch";
    // The owner is still zed, so the class match alone lets the job through.
    amy.admin_classes = {"batch"};
    EXPECT_EQ((Argv{"mzcancel", "-X", "c2", "h.2.0"}),
              job_command_all({"mzcancel"}, {&b}, true, true, 3, amy));
}

TEST_F(JobActions, AdministratorOnlyActionsNameTheJob) {
    GuiProc a = job("h", 1, "amy");
    JobActor amy;
    amy.name = "amy";
    // Amy owns this job, which shows that ownership does not count for kind 2.
    EXPECT_FALSE(check_status(2, &a, amy));
    EXPECT_NE(std::string::npos, messages.find("2539-080 You are not a Mirozen Administrator."));
    EXPECT_FALSE(check_status(1, nullptr, amy));
    EXPECT_NE(std::string::npos, messages.find("2539-051 Access to this job is denied."));
    amy.administrator = true;
    EXPECT_TRUE(check_status(2, &a, amy));
}

TEST_F(JobActions, OneByOneCommandsEachEndWithTheirJob) {
    GuiProc a = job("h", 1, "amy"), b = job("h", 2, "amy");
    JobActor amy;
    amy.name = "amy";
    // X_option is empty after SetUp, so the identifier follows straight after the modify words.
    std::vector<Argv> each = job_command_each(modify_prefix(MOD_CLASS, "small"), {&a, &b}, 1, amy);
    ASSERT_EQ(2u, each.size());
    EXPECT_EQ((Argv{"mzmodify", "-C", "small", "h.1.0"}), each[0]);
    EXPECT_EQ((Argv{"mzmodify", "-C", "small", "h.2.0"}), each[1]);
    amy.administrator = true;
    X_option = " -X c2 ";
    // With job_ids the cluster option is left out although X_option is set, and the identifier has
    // no step part: "h.1", not "h.1.0".
    each = job_command_each({"mzmovejob", "-C", "c3", "-j"}, {&a}, 2, amy, true);
    EXPECT_EQ((Argv{"mzmovejob", "-C", "c3", "-j", "h.1"}), each[0]);
}

TEST_F(JobActions, PrefixesOfPriorityModifyAndPreemption) {
    EXPECT_EQ((Argv{"mzprio", "+5"}), priority_prefix("+5"));
    EXPECT_EQ((Argv{"mzprio", "-3"}), priority_prefix("-3"));
    EXPECT_EQ((Argv{"mzprio", "-p", "50"}), priority_prefix("50"));
    // The requirement is one argument, its parentheses kept.
    EXPECT_EQ((Argv{"mzmodify", "-k", "zb_requirements=(a == \"b c\")"}),
              modify_prefix(MOD_ZB_REQUIREMENT, "a == \"b c\""));
    EXPECT_EQ((Argv{"mzmodify", "-k", "zb_size=4"}), modify_prefix(MOD_ZB_SIZE, "4"));
    // Every scheduler type prevents and allows preemption through -p.
    EXPECT_EQ((Argv{"mzmodify", "-p", "nopreempt"}), preempt_prefix(3));
    EXPECT_EQ((Argv{"mzmodify", "-p", "preempt"}), preempt_prefix(4));
    EXPECT_EQ((Argv{"mzpreempt", "-m", "uh"}), preempt_prefix(14));
    // Code 7 falls in the gap between the menu ranges 1 to 6 and 10 to 14.
    EXPECT_TRUE(preempt_prefix(7).empty());
    EXPECT_TRUE(preempt_all_at_once(5));
    EXPECT_FALSE(preempt_all_at_once(1));
}

TEST_F(JobActions, UserCommandsGetTheStepsAsParametersAndTheirOutputSetUp) {
    // The command text reaches the script unchanged, with its $(id) left for the shell to expand.
    // The word "sh" fills $0, so the step becomes $1.
    UserCommand u = user_command("echo $(id)", true, "none", {"h.1.0"});
    EXPECT_EQ((Argv{"/bin/sh", "-c", "exec >/dev/null 2>&1; echo $(id) \"$@\"", "sh", "h.1.0"}),
              u.argv);
    EXPECT_EQ("echo $(id) h.1.0 2>&1 >/dev/null ", u.shown);
    // A file name goes in as $0, never into the command text.
    u = user_command("cat", false, "/tmp/o; rm -rf x", {"h.1.0"});
    // The blanks and the semicolon stay inside the $0 argument. The identifier is missing because
    // parameter is false.
    EXPECT_EQ((Argv{"/bin/sh", "-c", "exec >\"$0\" 2>&1; cat", "/tmp/o; rm -rf x"}), u.argv);
    // The capital letter checks that "window" is matched without regard to case.
    u = user_command("ls", true, "Window", {"a", "b"});
    EXPECT_TRUE(u.window);
    EXPECT_EQ((Argv{"a", "b"}), u.params);
    u = user_command("ls", false, "stdout", {});
    EXPECT_EQ((Argv{"/bin/sh", "-c", "exec 2>&1; ls", "sh"}), u.argv);
}

// Needs no fixture, as these functions neither write messages nor read the cluster option.
TEST(BindChoices, TheListShowsShortFormsAndMzbindGetsTheWholeIdentifier) {
    std::vector<ReservationChoice> c = reservation_choices(
        {"node1.example.com.12.r", "node2.example.com.7.r", "node1.other.org.12.r",
         "averyveryverylonghostname.example.com.123456.r"});
    ASSERT_EQ(4u, c.size());
    // node1.12.r would name two reservations: both show their whole ids.
    EXPECT_EQ("node1.example.com.12.r", c[0].shown);
    EXPECT_EQ("node2.7.r", c[1].shown);
    EXPECT_EQ("node1.other.org.12.r", c[2].shown);
    // The whole identifier has 46 characters; it is cut to the 24 the list allows, and the choice
    // still leads back to all 46.
    EXPECT_EQ(24u, c[3].shown.size());
    EXPECT_EQ("node2.example.com.7.r", chosen_reservation(c, "node2.7.r"));
    EXPECT_EQ("averyveryverylonghostname.example.com.123456.r", chosen_reservation(c, c[3].shown));
    // Both entries that would have shown this short form were changed to whole identifiers, so no
    // entry matches it.
    EXPECT_EQ("", chosen_reservation(c, "node1.12.r"));
}

}  // namespace
