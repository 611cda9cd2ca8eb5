// Changes of a reservation with the real negotiator and schedd on loopback
// (backfill scheduler; this host's startd reported idle by the test; the
// changes of several machines are the cluster test's, Reservations_e2e): each change goes through
// mz_change_reservation and is checked through its answer and the reservation query; each refusal
// leaves what the query shows, the update count included, as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzReservationChange.h"
#include "coremz/api/JobManagement.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/model/Job.h"
#include "coremz/model/ReservationBindParms.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "cm/testing/ReservationChanges.h"
#include "cm/testing/ReservationDaemonFixture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace {

// What the query shows of a reservation.
struct Snapshot {
    // A reservation that the query does not list keeps these defaults. Two snapshots of an unknown
    // id therefore compare equal, which the "no such reservation" refusal relies on, and state -1
    // marks that no state was read.
    bool found = false;
    int64_t start = 0;
    int duration = 0;
    std::vector<std::string> nodes, users, groups, steps;
    int mode = 0, state = -1, updates = 0;
    std::string owner, group, modified_by;
    // The bound steps take no part in the comparison, so equal snapshots say nothing about
    // bindings. A test of bindings compares the steps member directly, as the job step test does.
    // The lists must already be sorted, which snapshot() sees to, because the vectors are compared
    // element by element.
    bool operator==(const Snapshot &o) const {
        return found == o.found && start == o.start && duration == o.duration && nodes == o.nodes &&
               users == o.users && groups == o.groups && mode == o.mode && state == o.state &&
               updates == o.updates && owner == o.owner && group == o.group &&
               modified_by == o.modified_by;
    }
};

// Copies a list from the query and sorts it, so that neither a comparison of two snapshots nor one
// with a literal such as {"ann", "bob", "cat"} depends on the order in which the negotiator holds
// the names.
std::vector<std::string> sorted(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    std::sort(out.begin(), out.end());
    return out;
}

// gtest finds this operator by argument lookup and prints both snapshots with it when an EXPECT_EQ
// fails. It has to stay in the namespace of Snapshot for that; otherwise gtest falls back to a
// dump of bytes. The bound steps are not printed.
std::ostream &operator<<(std::ostream &os, const Snapshot &s) {
    auto list = [&](const std::vector<std::string> &v) {
        std::string t;
        for (const std::string &x : v) t += x + ",";
        return t;
    };
    return os << "{start " << s.start << " duration " << s.duration << " nodes " << list(s.nodes)
              << " users " << list(s.users) << " groups " << list(s.groups) << " mode " << s.mode
              << " state " << s.state << " updates " << s.updates << " owner " << s.owner
              << " group " << s.group << " by " << s.modified_by << "}";
}

// One change entry and its data.
using Change = mztest::ReservationChange;
// These three builders fill the change code and one kind of data: a number, a text or a list of
// names. The rest stays 0 or empty. Which builder suits a code depends on the data that code
// takes, and the compiler does not check the pairing.
Change num(int code, int n) { return Change{code, n, "", {}}; }
Change text(int code, const std::string &t) { return Change{code, 0, t, {}}; }
Change names(int code, std::vector<std::string> n) { return Change{code, 0, "", std::move(n)}; }

// "mm/dd/yyyy HH:MM" of t in local time.
std::string time_text(time_t t) {
    // The text carries no seconds, so a time that goes through it loses them: 10:15:42 reads back
    // as 10:15:00. A value to be compared with the answer has to pass through minute_of first. The
    // format gives 16 characters for a four-digit year, which fits the buffer with its terminator.
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

// t to the minute, as a time text reads back.
int64_t minute_of(time_t t) { return t - t % 60; }

// Gives each test its own cluster and the steps they share: start_cluster() first, then make() for
// a reservation, change() to alter it and snapshot() before and after to see the effect. The
// helpers that return a value report trouble through it or through EXPECT, since ASSERT can only
// be used in functions that return void.
class ChangeReservationDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    void TearDown() override {
        // The objects that mz_submit_xtnd handed out belong to the fixture. They are deleted
        // before the base fixture's own teardown runs.
        for (JobManagement *j : submitted) delete j;
        ReservationDaemonFixture::TearDown();
    }

    // The negotiator and the schedd; this host idle on the server path.
    // daemon administers the cluster; root may hold ten reservations of at
    // most two hours; bin may hold none; the group tight may own none,
    // staff five.
    void start_cluster() {
        // The refusal rows depend on these limits. root's 7200 seconds are 120 minutes, so a
        // requested duration of 180 minutes is too long, and a start 20 minutes ahead falls inside
        // the minimum advance time of 60. The removal delay of 600 keeps a cancelled reservation
        // listed long enough to be queried and changed.
        ASSERT_NE(nullptr, start_negotiator(
                               "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 20\n"
                               "NEGOTIATOR_DEBUG = D_RESERVATION D_FULLDEBUG D_NEGOTIATE\n"
                               "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
                               "MIROZ_ADMIN = daemon\nRESERVATION_SETUP_TIME = 60\n"
                               "RESERVATION_MIN_ADVANCE_TIME = 60\n"
                               "RESERVATION_REMOVE_DELAY = 600\n",
                               "  class = small(1)\ndefault: type = class\nsmall: type = class\n"
                               "root: type = user\n\tmax_reservations = 10\n"
                               "\tmax_reservation_duration = 7200\n"
                               "bin: type = user\n\tmax_reservations = 0\n"
                               "tight: type = group\n\tmax_reservations = 0\n"
                               "staff: type = group\n\tmax_reservations = 5\n"))
            << out();
        name_cluster_for_api();
        // Both helpers report trouble through fatal assertions of their own, which would end only
        // the helper. The wrapper passes the failure on, so the schedd is not started when the
        // host could not be made idle.
        ASSERT_NO_FATAL_FAILURE(idle_host_indexed());
        ASSERT_NO_FATAL_FAILURE(start_schedd());
    }

    // root's reservation of hosts from `ahead` seconds on; its id or "".
    std::string make(const std::vector<std::string> &hosts, int ahead, int duration = 1800) {
        MzMakeReservationParms *p = nullptr;
        mz_init_reservation_param(340, &p);
        if (p == nullptr) return "";
        // The start is cut to the whole minute, so it can lie up to 59 seconds earlier than
        // `ahead` asks for. The tests use distances of hours, which leaves the minimum advance
        // time well clear.
        p->start_time = minute_of(time(nullptr) + ahead);
        p->duration = duration;
        p->data_type = MzMakeReservationParms::BY_HOSTLIST;
        for (const std::string &h : hosts) p->node_list.insert(string(h.c_str()));
        char *id = nullptr;
        MzError *err = nullptr;
        int rc = mz_make_reservation(340, p, &id, &err);
        delete p;
        delete err;
        // The id is copied before free() releases the C string that the API returned. The
        // parameters and the error object, by contrast, are C++ objects and go through delete,
        // which accepts a null err.
        std::string out = rc == 0 && id != nullptr ? id : "";
        free(id);
        // A failed request is recorded here with the log, but the function still returns "".
        // Callers stop themselves with ASSERT_FALSE(id.empty()), since a later change would
        // otherwise be sent for an empty id.
        EXPECT_EQ(0, rc) << log();
        return out;
    }

    // Returns the API's answer: 0 for an accepted change, or a negative reason code such as -18,
    // which the refusal table compares directly.
    int change(const std::string &id, const std::vector<Change> &changes) {
        return mztest::change_reservation(id, changes);
    }

    Snapshot snapshot(const std::string &id) {
        Snapshot s;
        // Goes through the listed reservations and fills s from the one with this id. The lists
        // and texts are copied into s, so the snapshot stays usable once the query's objects are
        // gone. If no id matches, found stays false and the other members keep their defaults.
        each_listed([&](Reservation *r) {
            if (id != r->id.data()) return;
            s.found = true;
            s.start = r->start_time;
            s.duration = r->duration;
            s.nodes = sorted(r->reserved_nodes);
            s.users = sorted(r->users);
            s.groups = sorted(r->groups);
            s.steps = sorted(r->bound_step_ids);
            s.mode = r->mode;
            s.state = r->state;
            s.updates = r->update_count;
            s.owner = r->owner.data();
            s.group = r->group.data();
            s.modified_by = r->last_modified_by.data();
        });
        return s;
    }

    // root's job of one held step of class small (which this host offers);
    // its step id as the schedd gave it. The negotiator may not have it yet.
    std::string submit_held_job() {
        // The step is submitted with a user hold, so it stays queued and does not run. That keeps
        // it available for binding for as long as a test needs it.
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/held.cmd";
        mztest::TestCluster::write_file(jcf, "# @ job_name = held\n# @ executable = " + prog +
                                                 "\n# @ wall_clock_limit = 600\n"
                                                 "# @ class = small\n# @ hold = user\n"
                                                 "# @ queue\n");
        // The submit call takes a writable char pointer, so the path is copied into a vector, and
        // the terminator that the copied range lacks is added by hand.
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        JobManagement *jm = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        delete err;
        // Stored before the result is checked, so the object is released in TearDown even when the
        // submission failed after creating it.
        if (jm != nullptr) submitted.push_back(jm);
        if (rc != 0 || job == nullptr) return "";
        // The command file has a single queue statement, so the job has one step, numbered 0. The
        // step id is the job id with ".0" added.
        return std::string(job->id().data()) + ".0";
    }

    // mzchres run as uid (the configuration must be readable by it).
    mztest::Outcome chres_as(uid_t uid, const std::vector<std::string> &args) {
        // The uid also serves as the group id, so the command runs without root's group as well.
        return mztest::run_as(uid, uid, MIROZ_BINARY_DIR "/commands/mzchres", args,
                              cluster.config_file());
    }
    std::vector<JobManagement *> submitted;
    // Tells whether the file mode lets other users read the configuration. mzchres run under
    // another uid needs to read it, so the checks with other users are skipped where this is
    // false.
    bool others_can_read_config() const {
        struct stat st;
        return stat(cluster.config_file().c_str(), &st) == 0 && (st.st_mode & S_IROTH);
    }
};

using Check = std::function<void(const Snapshot &before, const Snapshot &after)>;

// A change by job step names a step its schedd has just taken: the
// negotiator waits for it, reserves where it would run and binds it.
TEST_F(ChangeReservationDaemonTest, AJobStepSubmittedJustBeforeIsWaitedForReservedAndBound) {
    start_cluster();
    // An ASSERT that fails inside start_cluster() returns only from that function. Without this
    // check the test would go on against a cluster that is not up.
    if (HasFatalFailure()) return;
    const std::string id = make({cluster.host()}, 3 * 3600);
    ASSERT_FALSE(id.empty());
    // The test deliberately does not wait for the negotiator to learn of the step. The change that
    // follows can arrive first, and the log line checked below shows that the step was looked for
    // and found.
    const std::string step = submit_held_job();
    ASSERT_FALSE(step.empty()) << log();
    const Snapshot before = snapshot(id);
    EXPECT_EQ(0, change(id, {text(RESERVATION_CHANGE_BY_JOBSTEP, step)})) << log();
    EXPECT_NE(std::string::npos, log().find("RES: ChangeReservationInboundTransaction::"
                                            "receiveRequestfromAPI: Step " +
                                            step + " is found at count "))
        << log();
    const Snapshot after = snapshot(id);
    EXPECT_EQ(std::vector<std::string>{cluster.host()}, after.nodes);
    EXPECT_EQ(before.updates + 1, after.updates);
    // The answer to the change does not wait for the binding, so the binding is awaited
    // separately: first its log line, then the query until it shows exactly this step.
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "RES: ChangeReservationCmd: Bind step " + step + " only to reservation " + id,
        10000))
        << log();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return snapshot(id).steps == std::vector<std::string>{step}; }, 20000))
        << snapshot(id) << log();
}

// While a change waits for a step that never comes, the negotiator serves
// a query and a bind request; then the change is refused.
TEST_F(ChangeReservationDaemonTest, OtherRequestsAreServedWhileAChangeWaitsForItsStep) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = make({cluster.host()}, 3 * 3600);
    ASSERT_FALSE(id.empty());
    const std::string step = submit_held_job();
    ASSERT_FALSE(step.empty()) << log();
    // The bind request below names this step, so the negotiator must know it beforehand. Otherwise
    // the bind could fail for a reason that has nothing to do with the waiting change.
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "Step " + step + " enqueued HOLD\n", 30000))
        << log();
    // No job 99 is submitted here, so the change that names this step keeps waiting until the
    // negotiator gives up.
    const std::string absent = cluster.host() + ".99.0";
    mztest::Outcome waited;
    // The change runs in its own thread because mzchres returns only when the negotiator has
    // answered. The thread writes `waited`, which must not be read before the join.
    std::thread waiting([&] {
        waited = mztest::run_command(MIROZ_BINARY_DIR "/commands/mzchres", {"-j", absent, "-R", id},
                                     cluster.config_file());
    });
    // The result is kept and asserted only after the join. A failing ASSERT here would leave the
    // test while the thread is still joinable, and destroying a joinable std::thread ends the
    // whole process.
    const bool asked = cluster.wait_for_log(
        log_file(), "RES: ChangeReservationCmd: requestor=root, isMZadmin=0", 30000);
    // Sent once the log shows the change being handled, so that this query and the bind after it
    // fall into the time in which the change waits for its step.
    const Snapshot seen = snapshot(id);
    MzBindParms bind;
    bind.reservation_id = id.c_str();
    bind.steps.insert(string(step.c_str()));
    MzError *err = nullptr;
    const int bound = mz_bind(340, &bind, &err);
    delete err;
    waiting.join();
    ASSERT_TRUE(asked) << log();
    EXPECT_TRUE(seen.found);
    EXPECT_EQ(0, bound) << log();
    EXPECT_EQ(1, waited.status) << waited.out;
    EXPECT_NE(std::string::npos,
              waited.out.find("mz_change_reservation() returns RESERVATION_JOBSTEP_NOT_FOUND"))
        << waited.out;
    // Both were answered before the change gave up waiting.
    const std::string text = log();
    const size_t failed = text.find("RES: ChangeReservationCmd: Failed to change reservation " +
                                    id + ": reason code = -15");
    ASSERT_NE(std::string::npos, failed) << text;
    // The searches for the query and the bind start at this position, so that entries from before
    // the change, such as those of earlier requests, are not taken for the ones made during the
    // wait.
    const size_t waiting_from = text.find("RES: ChangeReservationCmd: requestor=root");
    const size_t query = text.find("RES: Got QueryReservationsCmd", waiting_from);
    const size_t binding = text.find("RES: Got JobBindCmd from API", waiting_from);
    // A missing entry fails here too: find() then returns npos, the largest size_t, which is not
    // less than the position of the refusal.
    EXPECT_LT(query, failed);
    EXPECT_LT(binding, failed);
}

// Each change in turn on one reservation: its answer, what the query shows
// afterwards, one more update and the requester as the last modifier.
TEST_F(ChangeReservationDaemonTest, EachChangeIsAppliedAndShownByTheQuery) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string h = cluster.host();
    const std::string id = make({h}, 3 * 3600);
    ASSERT_FALSE(id.empty());
    // Cut to the minute because the "start set" row sends it as a text without seconds and expects
    // exactly this value back.
    const time_t later = minute_of(time(nullptr) + 5 * 3600);
    struct Row {
        const char *what;
        std::vector<Change> changes;
        Check check;
    };
    // The rows build on each other, so their order matters. The numbers for start and duration are
    // minutes while the query shows seconds: a duration of 45 gives 2700, and 15 more give 3600.
    // Likewise the user rows go from ann and bob to ann, bob and cat, and then to bob and cat. A
    // new row must fit the state left by the one before it.
    const std::vector<Row> rows = {
        {"start moved later",
         {num(RESERVATION_ADD_START_TIME, 30)},
         [](const Snapshot &b, const Snapshot &a) {
             EXPECT_EQ(b.start + 1800, a.start);
             EXPECT_EQ(b.nodes, a.nodes);
         }},
        {"start moved earlier",
         {num(RESERVATION_ADD_START_TIME, -15)},
         [](const Snapshot &b, const Snapshot &a) { EXPECT_EQ(b.start - 900, a.start); }},
        {"start set",
         {text(RESERVATION_START_TIME, time_text(later))},
         [&](const Snapshot &b, const Snapshot &a) {
             EXPECT_EQ(later, a.start);
             EXPECT_EQ(b.nodes, a.nodes);
         }},
        {"duration set",
         {num(RESERVATION_DURATION, 45)},
         [](const Snapshot &, const Snapshot &a) { EXPECT_EQ(2700, a.duration); }},
        {"duration longer",
         {num(RESERVATION_ADD_DURATION, 15)},
         [](const Snapshot &, const Snapshot &a) { EXPECT_EQ(3600, a.duration); }},
        {"the same host as a host list",
         {names(RESERVATION_CHANGE_BY_HOSTLIST, {cluster.host()})},
         [&](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ(std::vector<std::string>{cluster.host()}, a.nodes);
         }},
        {"a node count",
         {num(RESERVATION_CHANGE_BY_NODE, 1)},
         [&](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ(std::vector<std::string>{cluster.host()}, a.nodes);
         }},
        {"users replaced",
         {names(RESERVATION_USERLIST, {"ann", "bob"})},
         [](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ((std::vector<std::string>{"ann", "bob"}), a.users);
         }},
        {"users added",
         {names(RESERVATION_ADD_USERS, {"cat", "ann"})},
         [](const Snapshot &, const Snapshot &a) {
             // ann was already in the list and is named again; she still appears once.
             EXPECT_EQ((std::vector<std::string>{"ann", "bob", "cat"}), a.users);
         }},
        {"users removed",
         {names(RESERVATION_DEL_USERS, {"ann"})},
         [](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ((std::vector<std::string>{"bob", "cat"}), a.users);
         }},
        {"groups replaced, added and removed",
         {names(RESERVATION_GROUPLIST, {"g1", "g2"}), names(RESERVATION_ADD_GROUPS, {"g3"})},
         [](const Snapshot &, const Snapshot &a) {
             // The last group-list change of a request holds.
             EXPECT_EQ((std::vector<std::string>{"g3"}), a.groups);
         }},
        {"groups removed",
         {names(RESERVATION_DEL_GROUPS, {"g3"})},
         [](const Snapshot &, const Snapshot &a) { EXPECT_TRUE(a.groups.empty()); }},
        {"both modes on",
         {num(RESERVATION_MODE_SHARED, 1), num(RESERVATION_MODE_REMOVE_ON_IDLE, 1)},
         [](const Snapshot &, const Snapshot &a) {
             // The mode word also holds the binding bits, so it is masked down to the two flags
             // the row is about. The binding rows below mask it the other way round.
             EXPECT_EQ(Reservation::SHARED | Reservation::REMOVE_ON_IDLE,
                       a.mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE));
         }},
        {"shared off",
         {num(RESERVATION_MODE_SHARED, 0)},
         [](const Snapshot &, const Snapshot &a) {
             // Turning one flag off must leave the other as the previous row set it, so both bits
             // are checked.
             EXPECT_EQ(Reservation::REMOVE_ON_IDLE,
                       a.mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE));
         }},
        {"soft binding",
         {num(RESERVATION_BINDING_METHOD, 8)},
         [](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ(Reservation::BIND_SOFT,
                       a.mode & (Reservation::BIND_FIRM | Reservation::BIND_SOFT));
         }},
        {"firm binding again",
         {num(RESERVATION_BINDING_METHOD, 4)},
         [](const Snapshot &, const Snapshot &a) {
             EXPECT_EQ(Reservation::BIND_FIRM,
                       a.mode & (Reservation::BIND_FIRM | Reservation::BIND_SOFT));
         }},
        {"owning group by the owner",
         {text(RESERVATION_GROUP, "staff")},
         [](const Snapshot &, const Snapshot &a) { EXPECT_EQ("staff", a.group); }},
        {"an expiration of a one-time reservation is not used",
         {text(RESERVATION_EXPIRATION, time_text(later + 86400))},
         [](const Snapshot &b, const Snapshot &a) {
             // The request is accepted and counted as an update although the expiration has no
             // effect; start and duration show that it was not applied to them.
             EXPECT_EQ(b.start, a.start);
             EXPECT_EQ(b.duration, a.duration);
         }},
        {"a count change of 0 changes no machine",
         {num(RESERVATION_ADD_NUM_NODE, 0)},
         [](const Snapshot &b, const Snapshot &a) { EXPECT_EQ(b.nodes, a.nodes); }},
        {"a request that asks for nothing",
         {},
         [](const Snapshot &b, const Snapshot &a) { EXPECT_EQ(b.nodes, a.nodes); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Snapshot before = snapshot(id);
        ASSERT_TRUE(before.found) << log();
        // Fatal, because the rows after a failed one would start from a state they do not expect.
        ASSERT_EQ(0, change(id, row.changes)) << log();
        const Snapshot after = snapshot(id);
        row.check(before, after);
        // Holds for every row, including the count change of 0 and the empty request: an accepted
        // request counts as one update, however many changes it carries. The row with two mode
        // changes also adds just one.
        EXPECT_EQ(before.updates + 1, after.updates);
        EXPECT_EQ("root", after.modified_by);
        EXPECT_EQ(before.owner, after.owner);
    }
    EXPECT_NE(std::string::npos,
              log().find("RES: ChangeReservationInboundTransaction::checkRequest: "
                         "number_of_requested_changes == 0\n"));

    // The machine is free again where the reservation was before it moved.
    EXPECT_FALSE(make({h}, 3 * 3600, 600).empty()) << log();
}

// One refusal per code; none of them changes what the query shows.
TEST_F(ChangeReservationDaemonTest, EachRefusalLeavesTheReservationAsItWas) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string h = cluster.host();
    const std::string id = make({h}, 3 * 3600);
    ASSERT_FALSE(id.empty());
    // Another reservation holds the machine two hours after it.
    const std::string other = make({h}, 5 * 3600);
    ASSERT_FALSE(other.empty());
    // A cancelled one stays listed as CANCEL for the removal delay.
    const std::string cancelled = make({h}, 7 * 3600);
    ASSERT_FALSE(cancelled.empty());
    MzRemoveReservationParms *rm = nullptr;
    ASSERT_EQ(0, mz_init_remove_reservation_param(340, &rm));
    rm->ids.insert(string(cancelled.c_str()));
    MzError *rm_err = nullptr;
    EXPECT_EQ(0, mz_remove_reservation_xtnd(340, &rm_err, &rm));
    delete rm_err;
    delete rm;
    // The removal is awaited through the query, since the row for a cancelled reservation expects
    // -21 and needs the state to be CANCEL by then.
    ASSERT_TRUE(
        mztest::wait_for([&] { return snapshot(cancelled).state == Reservation::CANCEL; }, 20000));

    const time_t ago = time(nullptr) - 2 * 3600;
    const time_t soon = time(nullptr) + 20 * 60;
    struct Row {
        const char *what;
        std::string id;
        std::vector<Change> changes;
        int rc;
    };
    // Each row pairs a request with its reason code. Where several reasons could apply, the code
    // shows which check comes first: a duration of 180 minutes would also run into the other
    // reservation, from three hours ahead to six while that one starts at five, yet the answer is
    // the limit's -20 and not -13. The row with the absent step takes longer than the rest because
    // the negotiator waits for the step first.
    const std::vector<Row> rows = {
        {"no such reservation", h + ".99.r", {num(RESERVATION_DURATION, 30)}, -17},
        {"one occurrence of a one-time reservation",
         id,
         {num(RESERVATION_SINGLE_OCCURRENCE, 1), num(RESERVATION_DURATION, 30)},
         -17},
        {"a cancelled reservation", cancelled, {names(RESERVATION_USERLIST, {"ann"})}, -21},
        {"an owner change by the owner", id, {text(RESERVATION_OWNER, "daemon")}, -19},
        {"an empty user list", id, {names(RESERVATION_USERLIST, {})}, -18},
        {"an empty host list", id, {names(RESERVATION_ADD_HOSTS, {})}, -18},
        {"a duration of 0", id, {num(RESERVATION_DURATION, 0)}, -18},
        {"a node count of 0", id, {num(RESERVATION_CHANGE_BY_NODE, 0)}, -18},
        {"every host removed", id, {names(RESERVATION_DEL_HOSTS, {h})}, -18},
        {"a reserved host added", id, {names(RESERVATION_ADD_HOSTS, {h})}, -18},
        {"a recurrence for a one-time reservation",
         id,
         {text(RESERVATION_RECURRENCE, "0 10 * * 1")},
         -18},
        {"a start in the past", id, {text(RESERVATION_START_TIME, time_text(ago))}, -2},
        {"a start inside the minimum advance time",
         id,
         {text(RESERVATION_START_TIME, time_text(soon))},
         -2},
        {"a duration over the user's limit", id, {num(RESERVATION_DURATION, 180)}, -20},
        {"a group that may own none", id, {text(RESERVATION_GROUP, "tight")}, -6},
        {"a step that never arrives", id, {text(RESERVATION_CHANGE_BY_JOBSTEP, h + ".99.0")}, -15},
        {"Zorbane c-nodes", id, {num(RESERVATION_CHANGE_BY_ZB_CNODE, 2)}, -13},
        {"a host that is not a machine",
         id,
         {names(RESERVATION_CHANGE_BY_HOSTLIST, {"nosuchhost"})},
         -11},
        {"a window where its machine is held", id, {num(RESERVATION_ADD_START_TIME, 120)}, -13},
        {"more nodes than are free", id, {num(RESERVATION_ADD_NUM_NODE, 1)}, -13},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The snapshot follows the row's own id, which is not always that of the first
        // reservation. The other reservation is compared as well, because a refused change that
        // wants its machine must not disturb it either.
        const Snapshot before = snapshot(row.id), other_before = snapshot(other);
        // Not fatal, because a refused request changes nothing and the next row starts from the
        // same state.
        EXPECT_EQ(row.rc, change(row.id, row.changes)) << log();
        EXPECT_EQ(before, snapshot(row.id));
        EXPECT_EQ(other_before, snapshot(other));
    }

    // Another user is neither the owner nor an administrator; the
    // administrator may change the owner, but not to a user who may hold
    // no more reservations, nor to a pair that may own none.
    if (others_can_read_config()) {
        // Taken once for all the commands below. The three refusals must leave it equal, and the
        // one accepted change must raise the update count by exactly one, so a refusal that was
        // counted would show up there too.
        const Snapshot before = snapshot(id);
        mztest::Outcome refused = chres_as(65534, {"-d", "40", "-R", id});
        EXPECT_EQ(1, refused.status) << refused.out;
        EXPECT_NE(std::string::npos,
                  refused.out.find("mzchres: 2512-867 Unable to complete the request. "
                                   "mz_change_reservation() returns RESERVATION_NO_PERMISSION.\n"))
            << refused.out;
        // uid 1 is daemon, the administrator of this cluster, so the request gets past the
        // permission check that stopped the user before. It is then refused because bin may hold 0
        // reservations.
        mztest::Outcome full = chres_as(1, {"-u", "bin", "-R", id});
        EXPECT_EQ(1, full.status) << full.out;
        EXPECT_NE(std::string::npos, full.out.find("RESERVATION_USER_LIMIT_EXCEEDED")) << full.out;
        // Without -g only the owner changes and the group stays as it was. This is refused, while
        // the same owner together with the group staff is accepted below, so owner and group are
        // judged as a pair.
        mztest::Outcome pair = chres_as(1, {"-u", "daemon", "-R", id});
        EXPECT_EQ(1, pair.status) << pair.out;
        EXPECT_NE(std::string::npos, pair.out.find("RESERVATION_NO_PERMISSION")) << pair.out;
        EXPECT_EQ(before, snapshot(id));
        mztest::Outcome given = chres_as(1, {"-u", "daemon", "-g", "staff", "-R", id});
        EXPECT_EQ(0, given.status) << given.out << log();
        // The whole output is compared, so the command must print this line and nothing else when
        // it succeeds.
        EXPECT_EQ(
            "mzchres: The request to change reservation " + id + " has been sent to Mirozen.\n",
            given.out);
        const Snapshot after = snapshot(id);
        EXPECT_EQ("daemon", after.owner);
        EXPECT_EQ("staff", after.group);
        EXPECT_EQ("daemon", after.modified_by);
        EXPECT_EQ(before.updates + 1, after.updates);
    }
}

}  // namespace
