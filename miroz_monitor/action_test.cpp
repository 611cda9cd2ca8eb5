// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/action.h"

#include <vector>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Messages in the order they were printed. It is at file level because collect is a plain function
// and has no object to keep them in.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

// The timers' state outlives a test, so each test starts and ends with both off. No event loop
// runs here: timers are armed and removed but do not fire.
class RefreshTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Timers need an application context, not a display.
        if (AppContext == nullptr) {
            XtToolkitInitialize();
            AppContext = XtCreateApplicationContext();
        }
        seen.clear();
        // Assigning the whole set also drops a D_GUI_DEBUG left on by an earlier test; without a
        // header the messages can be compared as whole strings.
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
    }
    void TearDown() override {
        // Cancelling comes before the routine is taken away, so these messages still go to
        // collect.
        set_job_refresh("0");
        set_host_refresh("0");
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
    }
};

TEST_F(RefreshTimers, ShortIntervalsAreRaisedToTheMinimumUnlessGuiDebugIsOn) {
    set_job_refresh("30");
    // The notice about the minimum comes first, then the interval really used.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("Automatic refresh is set to the minimum timeout value, 60 seconds.\n", seen[0]);
    EXPECT_EQ("Setting Job Status timeout to 60 seconds\n", seen[1]);
    EXPECT_EQ(60, Job_Refresh_Timeout);
    EXPECT_TRUE(job_timer_pending());

    seen.clear();
    // The same 30 seconds now pass unchanged, so only one message is expected.
    DebugFlags |= D_GUI_DEBUG;
    set_host_refresh("30");
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("Setting Host Status timeout to 30 seconds\n", seen[0]);
    EXPECT_EQ(30, Host_Refresh_Timeout);
    EXPECT_TRUE(host_timer_pending());
}

TEST_F(RefreshTimers, ZeroCancelsAndANewIntervalReplacesThePendingTimer) {
    set_job_refresh("0");
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("Cancelling Automatic Job Status Refresh\n", seen[0]);
    EXPECT_FALSE(job_timer_pending());
    set_job_refresh("90");
    set_job_refresh("120");
    EXPECT_EQ(120, Job_Refresh_Timeout);
    EXPECT_TRUE(job_timer_pending());
    seen.clear();
    // Empty text reads as 0 and takes the cancelling path, even with no machine timer pending.
    set_host_refresh("");
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("Cancelling Automatic Host Status Refresh\n", seen[0]);
    EXPECT_EQ(0, Host_Refresh_Timeout);
}

TEST_F(RefreshTimers, StartUpValuesOfZeroOrBelowStartNothing) {
    // A value that reached the setters would print something, so an empty list shows that neither
    // did.
    Main_Init_Refresh_Times(0, -5);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(job_timer_pending());
    EXPECT_FALSE(host_timer_pending());
}

TEST(Reservations, TheToolRunsFromAnArgumentVectorWithTheJarAlone) {
    struct Case {
        const char *classpath;
        std::string expected;
    } cases[] = {
        {nullptr, std::string("CLASSPATH=") + reservation_jar},
        {"", std::string("CLASSPATH=") + reservation_jar},
        {"/x/y.jar", std::string("CLASSPATH=") + reservation_jar + ":/x/y.jar"},
    };
    for (const Case &c : cases) {
        Launch l = reservation_launch("/usr/bin/java", 1, c.classpath);
        EXPECT_EQ((std::vector<std::string>{"/usr/bin/java", "mzres.MZRes", "1"}), l.argv);
        EXPECT_EQ((std::vector<std::string>{c.expected, "JAVA_COMPILER=NONE"}), l.env);
    }
    // With no Java path the function returns before the fork, so the test starts no process.
    java_loc.clear();
    EXPECT_FALSE(start_reservations());
}

}  // namespace
