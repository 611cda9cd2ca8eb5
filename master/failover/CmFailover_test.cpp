// The failover decisions of one master, with the world recorded: take-over
// after the time-out (also from third rank), retirement when a machine
// ranked before comes back, the primary's indifference to notices, a
// take-over whose negotiator does not start, one host comparison for
// heartbeats and roles, and a schedd's time-out.
#include "master/failover/CmFailover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands in for the outside world: calls that act on daemons, hosts or the record are logged in
// order, so a test can compare the whole log or look for one entry.
struct Recorder : CmFailoverActions {
    bool negotiatorStarts = true;
    bool running = false;
    std::vector<std::string> log;
    std::vector<std::string> mails;
    // -1 marks a timer that was never set, as 0 is a real value that stops it.
    int cmr = -1, schedd = -1;

    bool startNegotiator() override {
        log.push_back("start");
        // A failed start leaves running as it was.
        if (negotiatorStarts) running = true;
        return negotiatorStarts;
    }
    void stopNegotiator() override {
        log.push_back("stop");
        running = false;
    }
    bool negotiatorRunning() override { return running; }
    // Does both steps at once, so the log shows "stop" and then "start" as soon as retiring
    // returns.
    void recycleNegotiator() override {
        stopNegotiator();
        startNegotiator();
    }
    void sendHeartbeat(const std::string &h) override { log.push_back("heartbeat " + h); }
    void sendRetiring(const std::string &h) override { log.push_back("retiring " + h); }
    void sendNotify(const std::string &h, const std::string &cm) override {
        log.push_back("notify " + h + " " + cm);
    }
    void sendRequest(const std::string &h) override { log.push_back("request " + h); }
    void notifyLocalDaemons(const std::string &cm) override { log.push_back("local " + cm); }
    void switchTo(const std::string &cm) override { log.push_back("switch " + cm); }
    void removeRecord() override { log.push_back("remove"); }
    void mail(const std::string &, const std::string &text, int) override { mails.push_back(text); }
    void setCmrInterval(int s) override { cmr = s; }
    void setScheddHostInterval(int ms) override { schedd = ms; }
    bool saw(const std::string &what) const {
        for (const std::string &l : log)
            if (l == what) return true;
        return false;
    }
};

// The names are qualified so that tests can also use short ones such as "cm1" for the same
// machines.
const std::vector<std::string> three{"cm1.example.com", "cm2.example.com", "cm3.example.com"};

// The timer action is called by hand although the period is 0. It finds no machine after index 0,
// so the removal of the record made by init stays the only entry.
TEST(CmFailover, AOneMachineListNeverFailsOverAndSendsNoHeartbeat) {
    Recorder r;
    CmFailover f(r);
    f.init({"cm1"}, "cm1", true, 2, 4, 1000);
    EXPECT_EQ(CmFailover::ACTING, f.state());
    EXPECT_TRUE(f.isPrimary());
    EXPECT_EQ(0, f.cmrInterval());
    for (time_t t = 1000; t < 1100; t += 2) f.timerAction(t);
    EXPECT_EQ(std::vector<std::string>{"remove"}, r.log);
}

// Follows one full cycle for the machine at index 2, with a heartbeat of 2 s and a time-out of 4
// s: two checks to take over, then one heartbeat to step back.
TEST(CmFailover, TheThirdTakesOverAfterTwoChecksAndRetiresWhenThePrimaryIsBack) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm3.example.com", true, 2, 4, 1000);
    ASSERT_EQ(CmFailover::STANDBY, f.state());
    EXPECT_EQ(2, f.myIndex());
    EXPECT_EQ(4, f.cmrInterval());

    // 1004 - 1000 reaches the time-out of 4, so both earlier machines are marked dead, but the
    // watch moves by one rank only.
    f.timerAction(1004);  // both silent: the watch moves to the second
    EXPECT_EQ(CmFailover::STANDBY, f.state());
    EXPECT_EQ(1, f.currentIndex());
    EXPECT_FALSE(r.saw("start"));
    // The last check was at 1004, so the next one is due now; the watched index 1 is directly
    // before index 2 and the take-over follows.
    f.timerAction(1008);
    ASSERT_EQ(CmFailover::ACTING, f.state());
    EXPECT_TRUE(r.saw("start"));
    EXPECT_TRUE(r.saw("switch cm3.example.com"));
    EXPECT_EQ("cm3.example.com", f.lastKnownCM());
    // The timer period changes with the role: 2 is the heartbeat, and after the return to stand-by
    // it is 4, the time-out.
    EXPECT_EQ(2, r.cmr);
    EXPECT_EQ(5000, r.schedd);
    ASSERT_EQ(1u, r.mails.size());
    EXPECT_EQ("Central manager recovery took place", r.mails[0]);

    // The primary's heartbeat, under its short name: it is back.
    r.log.clear();
    // Index 0 was marked dead at 1004 and has not been heard since, so this heartbeat is passed on
    // as a notice and ends the acting role.
    f.heartbeat("cm1", 1010);
    EXPECT_EQ(CmFailover::STANDBY, f.state());
    EXPECT_TRUE(r.saw("retiring cm1.example.com"));
    EXPECT_TRUE(r.saw("stop"));
    EXPECT_TRUE(r.saw("switch cm1.example.com"));
    EXPECT_TRUE(r.saw("local cm1.example.com"));
    EXPECT_EQ(0, r.schedd);
    EXPECT_EQ(4, r.cmr);
    ASSERT_EQ(2u, r.mails.size());
    EXPECT_EQ("Alternate central manager returned to stand-by state", r.mails[1]);
    EXPECT_EQ(0, f.currentIndex());
    EXPECT_FALSE(r.running);
}

// The second machine takes over at the first check, since the only one before it is silent.
TEST(CmFailover, TheActingOneSendsHeartbeatsOnlyToThoseRankedAfterIt) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm2.example.com", true, 2, 4, 1000);
    f.timerAction(1004);
    ASSERT_EQ(CmFailover::ACTING, f.state());
    // This heartbeat comes from the take-over itself, which also starts the interval at 1004.
    EXPECT_TRUE(r.saw("heartbeat cm3.example.com"));
    EXPECT_FALSE(r.saw("heartbeat cm1.example.com"));
    r.log.clear();
    f.timerAction(1005);  // within the heartbeat interval: nothing
    EXPECT_TRUE(r.log.empty());
    // 1006 - 1004 equals the interval of 2, which is enough. A single entry shows that the
    // heartbeats went out once.
    f.timerAction(1006);
    EXPECT_EQ(std::vector<std::string>{"heartbeat cm3.example.com"}, r.log);
}

// Runs far beyond the time-out of 4 s. Each heartbeat refreshes the entry just before the check,
// and the upper-case name must still find it.
TEST(CmFailover, AHeartbeatKeepsTheStandbyWaiting) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm2.example.com", true, 2, 4, 1000);
    for (time_t t = 1002; t < 1040; t += 2) {
        f.heartbeat("CM1.example.com", t);
        f.timerAction(t);
    }
    EXPECT_EQ(CmFailover::STANDBY, f.state());
    EXPECT_FALSE(r.saw("start"));
}

// The failed start must come before every other effect: no switch of the manager, no heartbeat,
// just one mail.
TEST(CmFailover, ATakeOverWhoseNegotiatorDoesNotStartStaysStandby) {
    Recorder r;
    r.negotiatorStarts = false;
    CmFailover f(r);
    f.init(three, "cm2.example.com", true, 2, 4, 1000);
    f.timerAction(1004);
    EXPECT_EQ(CmFailover::STANDBY, f.state());
    EXPECT_FALSE(r.saw("switch cm2.example.com"));
    EXPECT_FALSE(r.saw("heartbeat cm3.example.com"));
    ASSERT_EQ(1u, r.mails.size());
    EXPECT_NE(std::string::npos, r.mails[0].find("cannot be started"));
}

// canServe is false here, so init first sets the ALTERNATE flag, then takes it back and mails the
// administrators.
TEST(CmFailover, AnAlternateThatCannotServeHasNoRole) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm2.example.com", false, 2, 4, 1000);
    EXPECT_EQ(CmFailover::NONE, f.state());
    EXPECT_EQ(0, f.flags() & CmFailover::ALTERNATE);
    EXPECT_EQ(1u, r.mails.size());
    EXPECT_EQ(0, f.cmrInterval());
}

TEST(CmFailover, NoticesThatChangeNothing) {
    struct Case {
        const char *local;
        const char *notice;  // the central manager named
        bool heartbeat;      // a heartbeat from it instead of a notice
    };
    const Case cases[] = {
        // A machine ranked after the local alternate.
        {"cm2.example.com", "cm3.example.com", false},
        // The local machine itself.
        {"cm2.example.com", "cm2", false},
        // The primary ignores every notice and heartbeat.
        {"cm1.example.com", "cm2.example.com", false},
        {"cm1.example.com", "cm3.example.com", true},
    };
    for (const Case &c : cases) {
        Recorder r;
        CmFailover f(r);
        f.init(three, c.local, true, 2, 4, 1000);
        std::string before = f.lastKnownCM();
        // Drops the "remove" entry from init, so that the log must be empty if the notice had no
        // effect.
        r.log.clear();
        if (c.heartbeat) {
            // Dead first, so that a heartbeat would count as a return.
            f.heartbeat(c.notice, 1001);
        } else {
            f.notify(c.notice, 1001);
        }
        EXPECT_EQ(before, f.lastKnownCM()) << c.local << " " << c.notice;
        EXPECT_TRUE(r.log.empty()) << c.local << " " << c.notice;
    }
}

// The last known manager is cm1 from the start, so the name alone proves little. The switch and
// the local notice in the log show that the notice was followed even though the name stayed the
// same.
TEST(CmFailover, AStandbyFollowsANoticeFromOneRankedBefore) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm3.example.com", true, 2, 4, 1000);
    f.timerAction(1004);  // the watch moves to cm2
    ASSERT_EQ(1, f.currentIndex());
    // Index 0 lies before the watched index 1, so the watch goes back to the primary.
    f.notify("cm1.example.com", 1005);
    EXPECT_EQ(0, f.currentIndex());
    EXPECT_EQ("cm1.example.com", f.lastKnownCM());
    EXPECT_TRUE(r.saw("switch cm1.example.com"));
    EXPECT_TRUE(r.saw("local cm1.example.com"));
}

TEST(CmFailover, ThePrimaryRecyclesItsNegotiatorOnlyAfterAHeartbeatInterval) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm1.example.com", true, 2, 4, 1000);
    // The primary has been active since 1000. Two seconds are not more than the heartbeat of 2,
    // three are.
    EXPECT_EQ(0, f.retiring("cm2.example.com", 1002));
    EXPECT_FALSE(r.saw("stop"));
    EXPECT_EQ(1, f.retiring("cm2.example.com", 1003));
    EXPECT_TRUE(r.saw("stop"));
    EXPECT_TRUE(r.saw("start"));
}

// Both objects write to the same recorder, so the stand-by's log is checked before the primary is
// set up.
TEST(CmFailover, ARequestIsAnsweredOnlyByTheActingOne) {
    Recorder r;
    CmFailover standby(r);
    standby.init(three, "cm2.example.com", true, 2, 4, 1000);
    standby.request("node7");
    EXPECT_TRUE(r.log.size() == 1);  // the record removed, nothing sent
    CmFailover primary(r);
    primary.init(three, "cm1.example.com", true, 2, 4, 1000);
    primary.request("node7");
    EXPECT_TRUE(r.saw("notify node7 cm1.example.com"));
}

TEST(CmFailover, ASchedulerTimeOut) {
    {
        // Another central manager than the master's: only the local daemons.
        Recorder r;
        CmFailover f(r);
        // node7 is not listed and so has no role, which keeps the case for the acting machine out
        // of play.
        f.init(three, "node7", true, 2, 4, 1000);
        r.log.clear();
        f.timeout("cm9");
        EXPECT_EQ(std::vector<std::string>{"local cm1.example.com"}, r.log);
    }
    {
        // The master's own: every listed machine is asked.
        Recorder r;
        CmFailover f(r);
        f.init(three, "node7", true, 2, 4, 1000);
        r.log.clear();
        // The short name must count as the master's own cm1.example.com, otherwise only the local
        // daemons would be told.
        f.timeout("cm1");
        EXPECT_EQ((std::vector<std::string>{"request cm1.example.com", "request cm2.example.com",
                                            "request cm3.example.com"}),
                  r.log);
    }
    {
        // The acting one with its negotiator running mails instead.
        Recorder r;
        // Set by hand, because init makes a primary ACTING without starting the negotiator.
        r.running = true;
        CmFailover f(r);
        f.init(three, "cm1.example.com", true, 2, 4, 1000);
        r.log.clear();
        f.timeout("cm1.example.com");
        EXPECT_TRUE(r.log.empty());
        ASSERT_EQ(1u, r.mails.size());
        EXPECT_NE(std::string::npos, r.mails[0].find("unable to connect"));
    }
}

TEST(CmFailover, TheNegotiatorsNoticeGoesToThoseAfterTheLocalDaemonsAndTheOtherMachines) {
    Recorder r;
    CmFailover f(r);
    f.init(three, "cm2.example.com", true, 2, 4, 1000);
    // The take-over makes cm2 the last known manager, which is the name the notices below must
    // carry.
    f.timerAction(1004);
    r.log.clear();
    // cm1 and cm2 are among the cluster machines but are listed central managers, so they get no
    // notice here. The comparison of the whole log also fixes the order: later ranks, local
    // daemons, other machines.
    f.localNegotiatorStarted({"cm1", "cm2.example.com", "node7", "node8"});
    EXPECT_EQ(
        (std::vector<std::string>{"notify cm3.example.com cm2.example.com", "local cm2.example.com",
                                  "notify node7 cm2.example.com", "notify node8 cm2.example.com"}),
        r.log);
}

}  // namespace
