// Making reservations through the schedd program, forwarded to the
// negotiator program (backfill scheduler, this host's startd reported idle
// by the test), and reading them back with the reservation query, as the
// reservation commands would.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/model/Job.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

struct Made {
    int rc = INT_MIN;
    std::string id;
};

struct Seen {
    std::string id, owner, schedd_host;
    int state = -1, mode = -1;
    std::vector<std::string> machines, bound_steps;
};

class ScheddReservationsDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        NegotiatorDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        delete MzError::takePending();
    }
    void TearDown() override {
        delete jm;
        for (JobManagement *j : earlier) delete j;
        delete ApiProcess::theApiProcess;
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        delete MzError::takePending();
        NegotiatorDaemonFixture::TearDown();
    }

    // The negotiator (backfill) with this host's startd idle, then the
    // schedd. The test process's user (root) is no administrator here, and
    // may hold reservations.
    void start_cluster(const std::string &extra_config = "") {
        negotiator = start_negotiator(
            "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 3\n"
            "NEGOTIATOR_DEBUG = D_RESERVATION D_FULLDEBUG D_NEGOTIATE\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
            "MIROZ_ADMIN = mzadmin\n"
            "SCHEDD_DEBUG = D_RESERVATION D_FULLDEBUG\n"
            "RESERVATION_SETUP_TIME = 60\n" +
                extra_config,
            "  class = small(1)\ndefault: type = class\n"
            "small: type = class\n"
            "root: type = user\n\tmax_reservations = 5\n"
            "\tmax_reservation_duration = 3600\n");
        ASSERT_NE(nullptr, negotiator) << out();
        ASSERT_EQ(1, idle_startd_update());
        // On the server path from the next cycle on.
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Machine " + cluster.host() + " with index number ", 30000))
            << log();
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 20000))
            << schedd_log();
    }
    mztest::Child *negotiator = nullptr;
    JobManagement *jm = nullptr;
    std::vector<JobManagement *> earlier;

    // Submits a job of one step (of a class no machine offers, so that it
    // stays idle) through the schedd; its step id once the negotiator has
    // it, else "".
    // With a reservation, the job's file asks for it: the step is bound
    // (or parked) instead of waiting in the ordinary queue.
    // Extra statements go before the queue statement; a held step waits in
    // the hold queue.
    std::string submit_waiting_job(const std::string &reservation = "",
                                   const std::string &extra = "") {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/one.cmd";
        const std::string asks = reservation.empty() ? "" : "# @ mz_res_id = " + reservation + "\n";
        mztest::TestCluster::write_file(jcf, "# @ job_name = one\n# @ executable = " + prog +
                                                 "\n# @ wall_clock_limit = 600\n" + asks + extra +
                                                 "# @ queue\n");
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        // The test's earlier submissions are kept to the end as well.
        if (jm != nullptr) earlier.push_back(jm);
        jm = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        delete err;
        if (rc != 0 || job == nullptr) return "";
        std::string step = std::string(job->id().data()) + ".0";
        const bool held = extra.find("hold") != std::string::npos;
        const std::string queued = !reservation.empty()
                                       ? "RES: enqueue_step_reservation: step " + step + ": "
                                   : held ? "Step " + step + " enqueued HOLD\n"
                                          : "Step " + step + " enqueued globalwait IDLE\n";
        if (!cluster.wait_for_log(log_file(), queued, 30000)) return "";
        return step;
    }
    static int bind(const std::string &reservation, const std::string &step, int unbind = 0) {
        MzBindParms p;
        p.reservation_id = reservation.c_str();
        p.steps.insert(string(step.c_str()));
        p.unbind = unbind;
        MzError *err = nullptr;
        int rc = mz_bind(340, &p, &err);
        delete err;
        return rc;
    }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }

    // A request by count starting hours ahead, lasting 30 minutes.
    static MzMakeReservationParms *request(int hours_ahead) {
        MzMakeReservationParms *p = nullptr;
        EXPECT_EQ(0, mz_init_reservation_param(340, &p));
        if (p == nullptr) return nullptr;
        p->start_time = time(nullptr) + int64_t(hours_ahead) * 3600;
        p->duration = 1800;
        p->data_type = MzMakeReservationParms::BY_NODE;
        p->number_of_nodes = 1;
        return p;
    }

    static Made make(MzMakeReservationParms *p) {
        Made m;
        char *id = nullptr;
        MzError *err = nullptr;
        m.rc = mz_make_reservation(340, p, &id, &err);
        if (id != nullptr) m.id = id;
        free(id);
        delete err;
        delete p;
        return m;
    }

    static std::vector<Seen> query(int flags = QUERY_ALL, std::vector<std::string> list = {}) {
        std::vector<Seen> out;
        void *q = mz_query(RESERVATIONS);
        EXPECT_NE(nullptr, q);
        if (q == nullptr) return out;
        std::vector<char *> words;
        for (std::string &w : list) words.push_back(w.data());
        words.push_back(nullptr);
        EXPECT_EQ(0,
                  mz_set_request(q, flags, flags == QUERY_ALL ? nullptr : words.data(), ALL_DATA));
        int count = -1, err = -1;
        for (void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &err); o; o = mz_next_obj(q)) {
            Seen s;
            char *owner = nullptr;
            EXPECT_EQ(0, mz_get_data(o, MZ_ReservationOwner, &owner));
            if (owner != nullptr) s.owner = owner;
            free(owner);
            Reservation *r = static_cast<Reservation *>(static_cast<Element *>(o));
            s.id = r->id.data();
            s.schedd_host = r->schedd_host.data();
            s.state = r->state;
            s.mode = r->mode;
            for (int i = 0; i < r->reserved_nodes.size(); i++)
                s.machines.push_back(r->reserved_nodes[i].data());
            for (int i = 0; i < r->bound_step_ids.size(); i++)
                s.bound_steps.push_back(r->bound_step_ids[i].data());
            out.push_back(s);
        }
        EXPECT_TRUE(err == 0 || err == MZQ_NONE_MATCHED) << err;
        mz_free_objs(q);
        mz_deallocate(q);
        return out;
    }
};

TEST_F(ScheddReservationsDaemonTest, MakesByCountHostListAndFreeAndTheQueryShowsThem) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string host = cluster.host();

    // The requester is the connection's user: what the request claims is
    // overwritten by the schedd.
    MzMakeReservationParms *by_count = request(2);
    by_count->owner = "mallory";
    by_count->administrator = 1;
    by_count->schedd_host = "elsewhere";
    by_count->number = 77;
    Made a = make(by_count);
    ASSERT_EQ(0, a.rc) << log() << schedd_log();
    EXPECT_EQ(host + ".1.r", a.id);

    MzMakeReservationParms *by_list = request(4);
    by_list->data_type = MzMakeReservationParms::BY_HOSTLIST;
    by_list->node_list.insert(string(host.c_str()));
    Made b = make(by_list);
    ASSERT_EQ(0, b.rc) << log();
    EXPECT_EQ(host + ".2.r", b.id);

    MzMakeReservationParms *free_ones = request(6);
    free_ones->data_type = MzMakeReservationParms::BY_HOSTLIST;
    free_ones->node_list.insert(string("free"));
    free_ones->mode = Reservation::SHARED;
    Made c = make(free_ones);
    ASSERT_EQ(0, c.rc) << log();

    std::vector<Seen> all = query();
    ASSERT_EQ(3u, all.size()) << log();
    for (const Seen &s : all) {
        EXPECT_EQ("root", s.owner) << s.id;
        EXPECT_EQ(host, s.schedd_host) << s.id;
        EXPECT_EQ(int(Reservation::WAITING), s.state) << s.id;
        EXPECT_EQ(std::vector<std::string>{host}, s.machines) << s.id;
    }
    EXPECT_EQ(a.id, all[0].id);
    // Firm binding unless asked otherwise; the asked mode is kept.
    EXPECT_EQ(int(Reservation::BIND_FIRM), all[0].mode);
    EXPECT_EQ(int(Reservation::SHARED | Reservation::BIND_FIRM), all[2].mode);
    EXPECT_NE(std::string::npos, log().find("owner=root administrator=0 schedd_host=" + host))
        << log();

    // By id (with the all flag too) and by user.
    std::vector<Seen> one = query(QUERY_RESERVATION_ID, {b.id, "nohost.9.r"});
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(b.id, one[0].id);
    EXPECT_EQ(3u, query(QUERY_USER, {"root"}).size());
    EXPECT_EQ(0u, query(QUERY_USER, {"mallory"}).size());

    // The cluster's limit of three is reached.
    Made d = make(request(8));
    EXPECT_EQ(-1, d.rc) << log();
    EXPECT_EQ(3u, query().size());
}

TEST_F(ScheddReservationsDaemonTest, RefusalsLeaveNoReservation) {
    start_cluster();
    if (HasFatalFailure()) return;
    struct Case {
        const char *what;
        int rc;
        void (*change)(MzMakeReservationParms *);
    };
    const Case cases[] = {
        {"no duration", -18, [](MzMakeReservationParms *p) { p->duration = 0; }},
        {"mode out of range", -18, [](MzMakeReservationParms *p) { p->mode = 16; }},
        {"empty host list", -18,
         [](MzMakeReservationParms *p) { p->data_type = MzMakeReservationParms::BY_HOSTLIST; }},
        {"start within the setup time", -2,
         [](MzMakeReservationParms *p) { p->start_time = time(nullptr) + 30; }},
        {"unknown host", -11,
         [](MzMakeReservationParms *p) {
             p->data_type = MzMakeReservationParms::BY_HOSTLIST;
             p->node_list.insert(string("no-such-machine.invalid"));
         }},
        {"more machines than the cluster has", -13,
         [](MzMakeReservationParms *p) { p->number_of_nodes = 5; }},
        {"unknown data type", -13, [](MzMakeReservationParms *p) { p->data_type = 77; }},
        {"unknown job step", -15,
         [](MzMakeReservationParms *p) {
             p->data_type = MzMakeReservationParms::BY_JOBSTEP;
             p->job_step = "nohost.4.0";
         }},
        {"Zorbane c-nodes", -13,
         [](MzMakeReservationParms *p) {
             p->data_type = MzMakeReservationParms::BY_ZB_CNODE;
             p->number_of_zb_cnodes = 2;
         }},
        {"longer than the owner may", -20, [](MzMakeReservationParms *p) { p->duration = 7200; }},
    };
    for (const Case &c : cases) {
        MzMakeReservationParms *p = request(2);
        c.change(p);
        Made m = make(p);
        EXPECT_EQ(c.rc, m.rc) << c.what << "\n" << log();
        // Numbered by the schedd all the same.
        EXPECT_NE(std::string::npos, m.id.find(cluster.host() + ".")) << c.what;
    }
    EXPECT_EQ(0u, query().size()) << log();
}

// A schedd stand-in that sends 123 straight to the negotiator: from this
// machine as root it is taken, and a second copy of a request is answered
// 0 without a second reservation; one from an ordinary user, or naming
// another schedd host, is refused and nothing is made.
TEST_F(ScheddReservationsDaemonTest, StraightRequestsOnlyForTheSendingScheddsOwnHost) {
    start_cluster();
    if (HasFatalFailure()) return;
    auto send = [&](const std::string &schedd_host, int number) {
        MzMakeReservationParms p;
        p.start_time = time(nullptr) + 7200;
        p.duration = 600;
        p.data_type = MzMakeReservationParms::BY_NODE;
        p.number_of_nodes = 1;
        p.owner = "root";
        p.group = "No_Group";
        p.administrator = 1;
        p.schedd_host = schedd_host.c_str();
        p.submit_host = cluster.host().c_str();
        p.number = number;
        return mztest::exchange(cluster.port("NEGOTIATOR_PORT"), MZ_CMD_MAKE_RESERVATION,
                                [&](MzStream &s) { return p.route(s) != 0; });
    };
    // From an ordinary user's connection (a child that has become nobody):
    // refused, whatever the request claims.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(send(cluster.host(), 6) == -19 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
    EXPECT_NE(std::string::npos,
              log().find("refused: the sender is neither root nor the daemons' user"))
        << log();
    EXPECT_EQ(-19, send("other-schedd.example", 5)) << log();
    EXPECT_NE(std::string::npos, log().find("refused: the request names another schedd host"))
        << log();
    EXPECT_EQ(0u, query().size());

    EXPECT_EQ(0, send(cluster.host(), 40)) << log();
    EXPECT_EQ(0, send(cluster.host(), 40)) << log();
    EXPECT_NE(std::string::npos, log().find("RES: MakeReservationCmd: reservation " +
                                            cluster.host() + ".40.r is already created.\n"))
        << log();
    EXPECT_EQ(1u, query().size());
}

TEST_F(ScheddReservationsDaemonTest, BindingAnIdleStepRecordsItInTheReservation) {
    start_cluster();
    if (HasFatalFailure()) return;
    Made r = make(request(2));
    ASSERT_EQ(0, r.rc) << log();
    const std::string step = submit_waiting_job();
    ASSERT_FALSE(step.empty()) << log();

    const struct {
        const char *what;
        std::string id;
        int rc;
    } refusals[] = {
        {"no id", "", -17},
        {"no such reservation", "nohost.9.r", -17},
        {"an occurrence of a one-time reservation", r.id + ".2", -17},
    };
    for (const auto &c : refusals) EXPECT_EQ(c.rc, bind(c.id, step)) << c.what << "\n" << log();
    std::vector<Seen> seen = query();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].bound_steps.empty());

    EXPECT_EQ(0, bind(r.id, step)) << log();
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "has been added to bound_steps", 10000)) << log();
    seen = query();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(std::vector<std::string>{step}, seen[0].bound_steps) << log();
    // Bound: a second bind with the same method changes nothing; unbinding
    // is accepted.
    EXPECT_EQ(0, bind(r.id, step));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "is already bound to reservation " + r.id, 10000))
        << log();
    EXPECT_EQ(0, bind("", step, 1)) << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "RES: unbind_step: Unbind step " + step, 10000))
        << log();
    // The schedd keeps each binding the central manager tells it of.
    const std::string schedd_line = "RES: JobBindCmd: step " + step + ": change reservation_id ";
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            const std::string text = schedd_log();
            return text.find(schedd_line + "from () to (" + r.id + ").") != std::string::npos &&
                   text.find(schedd_line + "from (" + r.id + ") to ().") != std::string::npos;
        },
        60000))
        << schedd_log();
}

// By job step: the machines the step would run on. A step that can run
// nowhere (its class is offered by no machine) finds none.
TEST_F(ScheddReservationsDaemonTest, AMakeByJobStepReservesWhereTheStepWouldRun) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string nowhere = submit_waiting_job();
    const std::string small = submit_waiting_job("", "# @ class = small\n# @ hold = user\n");
    ASSERT_FALSE(nowhere.empty() || small.empty()) << log();
    auto by_step = [](const std::string &step) {
        MzMakeReservationParms *p = request(2);
        p->data_type = MzMakeReservationParms::BY_JOBSTEP;
        p->job_step = step.c_str();
        return p;
    };
    EXPECT_EQ(-13, make(by_step(nowhere)).rc) << log();
    EXPECT_EQ(0u, query().size());
    Made m = make(by_step(small));
    ASSERT_EQ(0, m.rc) << log();
    std::vector<Seen> seen = query();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(std::vector<std::string>{cluster.host()}, seen[0].machines);
}

// A job whose file names a reservation: bound at intake when it exists
// (and its schedd told so), parked with a message while it does not.
TEST_F(ScheddReservationsDaemonTest, AJobNamingAReservationInItsFileIsBoundAtIntake) {
    start_cluster();
    if (HasFatalFailure()) return;
    Made r = make(request(2));
    ASSERT_EQ(0, r.rc) << log();

    const std::string bound = submit_waiting_job(r.id);
    ASSERT_FALSE(bound.empty()) << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "has been added to bound_steps", 30000)) << log();
    EXPECT_TRUE(cluster.wait_for_log(
        cluster.dir() + "/log/ScheddLog",
        "RES: JobBindCmd: step " + bound + ": change reservation_id from () to (" + r.id + ").",
        60000))
        << schedd_log();
    std::vector<Seen> seen = query();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(std::vector<std::string>{bound}, seen[0].bound_steps) << log();

    const std::string missing = cluster.host() + ".99.r";
    const std::string parked = submit_waiting_job(missing);
    ASSERT_FALSE(parked.empty()) << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "RES: enqueue_step_reservation: Reservation " + missing +
                                         " doesn't exist. Step " + parked +
                                         " has been added to the orphanpath.",
                                     30000))
        << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "RES: enqueue_step_reservation: step " + parked +
                                         ": step state has been changed to STATE_NOTQUEUED.",
                                     30000))
        << log();
}

TEST_F(ScheddReservationsDaemonTest, AStoppedNegotiatorGivesMinusEightAfterThreeAttempts) {
    start_cluster("RESERVATION_MIN_ADVANCE_TIME = 0\n");
    if (HasFatalFailure()) return;
    // The negotiator goes; the schedd tries three times and gives up.
    negotiator->stop();
    Made m = make(request(2));
    EXPECT_EQ(-8, m.rc) << schedd_log();
    EXPECT_EQ(cluster.host() + ".1.r", m.id);
    EXPECT_NE(std::string::npos,
              schedd_log().find("RES: Tried to send request to make reservation " + cluster.host() +
                                ".1.r to CM 3 times. Giving up."))
        << schedd_log();
}

}  // namespace
