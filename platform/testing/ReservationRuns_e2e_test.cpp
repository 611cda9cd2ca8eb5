// Running in a reservation on the shared cluster, as a user sees it: a user
// reserves ex1 through the core library's make call, a job whose file names
// the reservation runs there once the reservation is active, and a job that
// could only use ex1 but names no reservation is kept off it meanwhile; a
// job that would outlast the reservation is not started in it; an active
// reservation's hosts are changed and the machines follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

class ReservationRunsE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.admin_extra =
            "mzuser1: type = user\n  max_reservations = 2\n  max_reservation_duration = 3600\n";
        o.config_extra["cm"] =
            "MAX_RESERVATIONS = 4\nRESERVATION_SETUP_TIME = 0\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_RESERVATION\n";
        return o;
    }
    // A job of mzuser1 that writes its host to <name>.host and runs until
    // <name>.release exists.
    std::string job(const std::string &name, const std::string &keywords) {
        HostCluster &c = *cluster;
        const std::string h = c.home("mzuser1");
        const std::string script = c.write_file(
            "mzuser1", name + ".sh",
            "#!/bin/sh\nhostname > " + h + "/" + name + ".host\ni=0\nwhile [ ! -e " + h + "/" +
                name + ".release ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n",
            0755);
        const std::string id = c.submit(
            "mzuser1",
            c.write_job("mzuser1", name, script, "# @ wall_clock_limit = 00:03:00\n" + keywords));
        EXPECT_NE("", id) << name << c.logs();
        return id;
    }
    std::string host_of(const std::string &name) {
        std::string h = mztest::read_file(cluster->home("mzuser1") + "/" + name + ".host");
        if (h.find('\n') != std::string::npos) h.erase(h.find('\n'));
        return h;
    }
    void release(const std::string &name) {
        cluster->write_file("mzuser1", name + ".release", "", 0644);
    }
};

TEST_F(ReservationRunsE2eTest, ABoundJobRunsOnTheReservedHostAndAnUnboundOneIsKeptOff) {
    HostCluster &c = *cluster;
    mztest::Outcome made = c.run("mzuser1", "cm", MIROZ_BINARY_DIR "/platform/testing/mz_make_res",
                                 {"20", "900", "4", "ex1"});
    ASSERT_EQ(0, made.status) << made.out << c.logs();
    std::string id = made.out;
    if (id.find('\n') != std::string::npos) id.erase(id.find('\n'));
    ASSERT_EQ(0u, id.find("cm.")) << id;

    const std::string bound = job("bound", "# @ mz_res_id = " + id + "\n");
    const std::string other = job("other", "# @ requirements = (Machine == \"ex1\")\n");
    ASSERT_FALSE(bound.empty() || other.empty());

    // It runs on the reserved host, once the reservation is active.
    ASSERT_TRUE(mztest::wait_for([&] { return !host_of("bound").empty(); }, 180000)) << c.logs();
    EXPECT_EQ("ex1", host_of("bound"));
    const std::string cm_log = c.log("cm", "CMLog");
    const size_t active =
        cm_log.find("the state of Reservation " + id + " has been changed to ACTIVE");
    ASSERT_NE(std::string::npos, active) << cm_log;
    EXPECT_NE(std::string::npos,
              cm_log.find("RES: Calling do_dispatching for reservation " + id, active));

    // The other job waits, and mzq says it is the reservation.
    std::string why;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            why = c.run("mzuser1", "cm", "mzq", {"-s", other + ".0"}).out;
            return why.find("reservation " + id) != std::string::npos;
        },
        120000))
        << why;
    EXPECT_TRUE(host_of("other").empty());

    // The bound job ends; its history names it completed, and the other job
    // has still not run on the reserved host.
    release("bound");
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    auto history = c.history();
    EXPECT_EQ(int(Step::COMPLETED), history[bound + ".0"].state);
    EXPECT_EQ(0u, history.count(other + ".0"));
    EXPECT_TRUE(host_of("other").empty());
    release("other");
}

// A firm-bound job whose wall-clock limit would take it past the end of its
// reservation is not started there, and mzq -s says why.
TEST_F(ReservationRunsE2eTest, AJobThatWouldOutlastItsReservationWaitsWithTheReason) {
    HostCluster &c = *cluster;
    mztest::Outcome made = c.run("mzuser1", "cm", MIROZ_BINARY_DIR "/platform/testing/mz_make_res",
                                 {"20", "120", "4", "ex1"});
    ASSERT_EQ(0, made.status) << made.out << c.logs();
    std::string id = made.out;
    if (id.find('\n') != std::string::npos) id.erase(id.find('\n'));

    const std::string longer = job("longer", "# @ mz_res_id = " + id + "\n");
    ASSERT_FALSE(longer.empty());
    const std::string reason = "Step end time is beyond its reservation's end time.";
    std::string why;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            why = c.run("mzuser1", "cm", "mzq", {"-s", longer + ".0"}).out;
            return why.find(reason) != std::string::npos;
        },
        180000))
        << why << c.logs();
    // The reservation is active by then and the job has not run.
    EXPECT_NE(std::string::npos,
              c.log("cm", "CMLog")
                  .find("the state of Reservation " + id + " has been changed to ACTIVE"));
    EXPECT_TRUE(host_of("longer").empty());
    release("longer");
}

// An active reservation's hosts are changed with mzchres: the added host is
// held for it and the removed one is free again at once, so a job that can
// only use the removed host runs there while one that can only use the
// added host waits. The administrator changes them: a change of machines
// by an owner who is not one must leave RESERVATION_MIN_ADVANCE_TIME
// before the start, which a reservation under way has passed (from the
// second after its start on, the owner's change is RESERVATION_TOO_CLOSE).
TEST_F(ReservationRunsE2eTest, AnActiveReservationTakesAHostAndGivesOneBack) {
    HostCluster &c = *cluster;
    mztest::Outcome made = c.run("mzuser1", "cm", MIROZ_BINARY_DIR "/platform/testing/mz_make_res",
                                 {"20", "1800", "4", "ex1"});
    ASSERT_EQ(0, made.status) << made.out << c.logs();
    std::string id = made.out;
    if (id.find('\n') != std::string::npos) id.erase(id.find('\n'));
    const std::string mzqres = MIROZ_BINARY_DIR "/commands/mzqres",
                      mzchres = MIROZ_BINARY_DIR "/commands/mzchres";
    auto block = [&] { return c.run("mzuser1", "cm", mzqres, {"-l", "-R", id}).out; };
    std::string text;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            text = block();
            return text.find("           Status: ACTIVE\n") != std::string::npos;
        },
        180000))
        << text << c.logs();

    mztest::Outcome added = c.run("root", "cm", mzchres, {"-h", "+ex2", "-R", id});
    EXPECT_EQ(0, added.status) << added.out << c.logs();
    mztest::Outcome removed = c.run("root", "cm", mzchres, {"-h", "-ex1", "-R", id});
    EXPECT_EQ(0, removed.status) << removed.out << c.logs();
    text = block();
    EXPECT_NE(std::string::npos, text.find("            Nodes: 1\n                   ex2\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("           Status: ACTIVE\n")) << text;

    const std::string freed = job("freed", "# @ requirements = (Machine == \"ex1\")\n");
    const std::string held = job("held", "# @ requirements = (Machine == \"ex2\")\n");
    ASSERT_FALSE(freed.empty() || held.empty());
    ASSERT_TRUE(mztest::wait_for([&] { return !host_of("freed").empty(); }, 180000)) << c.logs();
    EXPECT_EQ("ex1", host_of("freed"));
    std::string why;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            why = c.run("mzuser1", "cm", "mzq", {"-s", held + ".0"}).out;
            return why.find("reservation " + id) != std::string::npos;
        },
        120000))
        << why;
    EXPECT_TRUE(host_of("held").empty());
    release("freed");
    release("held");
}

// A job that names no reservation and can use only a reserved host waits
// while the reservation holds the host, and starts there once it is gone:
// ex1's reservation is removed by its owner with mzrmres, ex2's comes to
// its end (COMPLETE).
TEST_F(ReservationRunsE2eTest, AnUnboundJobStartsOnTheHostOnceItsReservationIsRemovedOrEnded) {
    HostCluster &c = *cluster;
    const std::string make = MIROZ_BINARY_DIR "/platform/testing/mz_make_res",
                      mzqres = MIROZ_BINARY_DIR "/commands/mzqres",
                      mzrmres = MIROZ_BINARY_DIR "/commands/mzrmres";
    auto made_id = [&](const std::vector<std::string> &args) {
        mztest::Outcome made = c.run("mzuser1", "cm", make, args);
        EXPECT_EQ(0, made.status) << made.out << c.logs();
        std::string id = made.out;
        if (id.find('\n') != std::string::npos) id.erase(id.find('\n'));
        return id;
    };
    const std::string removed = made_id({"20", "1800", "4", "ex1"});
    const std::string ending = made_id({"20", "50", "4", "ex2"});
    ASSERT_FALSE(removed.empty() || ending.empty());
    auto status_of = [&](const std::string &id) {
        return c.run("mzuser1", "cm", mzqres, {"-l", "-R", id}).out;
    };
    for (const std::string &id : {removed, ending}) {
        std::string text;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                text = status_of(id);
                return text.find("           Status: ACTIVE\n") != std::string::npos;
            },
            180000))
            << id << "\n"
            << text << c.logs();
    }

    const std::string on_ex1 = job("on_ex1", "# @ requirements = (Machine == \"ex1\")\n");
    const std::string on_ex2 = job("on_ex2", "# @ requirements = (Machine == \"ex2\")\n");
    ASSERT_FALSE(on_ex1.empty() || on_ex2.empty());
    // Both wait, and mzq says it is their host's reservation.
    for (const auto &w : {std::make_pair(on_ex1, removed), std::make_pair(on_ex2, ending)}) {
        std::string why;
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                why = c.run("mzuser1", "cm", "mzq", {"-s", w.first + ".0"}).out;
                return why.find("reservation " + w.second) != std::string::npos;
            },
            120000))
            << why << c.logs();
    }
    EXPECT_TRUE(host_of("on_ex1").empty());

    // The owner removes ex1's reservation: the job runs there.
    mztest::Outcome rm = c.run("mzuser1", "cm", mzrmres, {"-R", removed});
    EXPECT_EQ(0, rm.status) << rm.out << c.logs();
    ASSERT_TRUE(mztest::wait_for([&] { return !host_of("on_ex1").empty(); }, 180000)) << c.logs();
    EXPECT_EQ("ex1", host_of("on_ex1"));

    // ex2's reservation reaches its end; only then does the other job run,
    // on ex2.
    ASSERT_TRUE(mztest::wait_for([&] { return !host_of("on_ex2").empty(); }, 240000))
        << status_of(ending) << c.logs();
    EXPECT_EQ("ex2", host_of("on_ex2"));
    EXPECT_NE(std::string::npos,
              c.log("cm", "CMLog")
                  .find("the state of Reservation " + ending + " has been changed to COMPLETE"))
        << c.log("cm", "CMLog");
    release("on_ex1");
    release("on_ex2");
    ASSERT_TRUE(c.wait_history(2, 120000)) << c.logs();
    auto history = c.history();
    EXPECT_EQ(int(Step::COMPLETED), history[on_ex1 + ".0"].state);
    EXPECT_EQ(int(Step::COMPLETED), history[on_ex2 + ".0"].state);
}

}  // namespace
