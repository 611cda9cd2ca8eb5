// The schedd's copy of its reservations with the real negotiator and schedd
// programs (backfill, this host's startd reported idle by the test): made
// reservations reach the schedd's spool, survive a kill of the schedd, and
// come back into a killed and restarted negotiator in their states from the
// schedd's copy; one that ended meanwhile is removed at the schedd with its
// history record. The orders are refused from anyone but the central
// manager, and the negotiator restores only the sending schedd's copies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/HostileJobs.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationSync.h"

namespace {

const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// The contents of the files of a directory.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(mztest::read_file(dir + "/" + e->d_name));
        closedir(d);
    }
    return out;
}

struct Seen {
    std::string id, owner;
    int state = -1, mode = -1;
    std::vector<std::string> machines, bound_steps;
};

using mztest::route_as_list;

// The negotiator's answer to a synchronisation: the ids of its list, then
// "end" ("broken" where the list breaks off); the acknowledgement is sent.
std::string read_answer_list(MzStream &s) {
    std::string ids;
    const bool whole = mztest::read_sync_answer(s, &ids);
    return ids + (whole ? "end" : "broken");
}

class ScheddReservationCopyDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        NegotiatorDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        delete MzError::takePending();
    }
    void TearDown() override {
        for (JobManagement *j : jms) delete j;
        delete ApiProcess::theApiProcess;
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        delete MzError::takePending();
        NegotiatorDaemonFixture::TearDown();
    }

    void start_cluster() {
        negotiator = start_negotiator(
            "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
            "NEGOTIATOR_DEBUG = D_RESERVATION D_FULLDEBUG D_NEGOTIATE\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
            "SCHEDD_DEBUG = D_RESERVATION D_FULLDEBUG\n"
            "SCHEDD_INTERVAL = 2\n"
            "RESERVATION_SETUP_TIME = 0\n"
            "RESERVATION_REMOVE_DELAY = 0\n"
            "ACCT = A_RES\n"
            "print_btree_info_schedd = true\n",
            "  class = small(1)\ndefault: type = class\n"
            "small: type = class\n"
            "root: type = user\n\tmax_reservations = 10\n"
            "\tmax_reservation_duration = 7200\n");
        ASSERT_NE(nullptr, negotiator) << out();
        ASSERT_EQ(1, idle_startd_update());
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Machine " + cluster.host() + " with index number ", 30000))
            << log();
        start_schedd();
    }
    void start_schedd() {
        const size_t from = schedd_log().size();
        schedd = cluster.start(schedd_path, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(mztest::wait_for(
            [&] { return schedd_log().find("init_wakeup_timers:", from) != std::string::npos; },
            30000))
            << schedd_log();
    }
    void kill_schedd() {
        kill(schedd->pid(), SIGKILL);
        ASSERT_TRUE(schedd->wait_exit(10000));
    }
    // Starts the negotiator again and passes its start on to the schedd as
    // the master of the host does (the negotiator tells its master, which
    // tells the daemons).
    void restart_negotiator(size_t from) {
        negotiator = cluster.start(negotiator_path(), {"-f"});
        ASSERT_NE(nullptr, negotiator);
        ASSERT_TRUE(cm_logged("MIROZ_NEGOTIATOR STARTING UP", from));
        const std::string cm = cluster.host();
        mztest::answer_of(
            cluster.port("SCHEDD_PORT"), MZ_CMD_CM_NOTIFY,
            [&](MzStream &s) {
                string name(cm.c_str());
                return s.route(name) != 0;
            },
            [](MzStream &) { return std::string(); });
    }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }
    std::string dump() const {
        return mztest::read_file(cluster.dir() + "/log/SCHEDD.MzReservation");
    }
    std::string history() const {
        return mztest::read_file(cluster.dir() + "/spool/reservation_history");
    }
    bool schedd_logged(const std::string &text, size_t from = 0, int ms = 30000) const {
        return mztest::wait_for([&] { return schedd_log().find(text, from) != std::string::npos; },
                                ms);
    }
    bool cm_logged(const std::string &text, size_t from = 0, int ms = 30000) const {
        return mztest::wait_for([&] { return log().find(text, from) != std::string::npos; }, ms);
    }
    // The schedd's dump after a hang-up (written anew each time; whole once
    // the schedd has set its timers again after it).
    std::string fresh_dump() {
        unlink((cluster.dir() + "/log/SCHEDD.MzReservation").c_str());
        const size_t from = schedd_log().size();
        kill(schedd->pid(), SIGHUP);
        EXPECT_TRUE(schedd_logged("init_wakeup_timers:", from, 20000)) << schedd_log();
        return dump();
    }

    std::string make(int64_t start, int duration) {
        MzMakeReservationParms *p = nullptr;
        EXPECT_EQ(0, mz_init_reservation_param(340, &p));
        if (p == nullptr) return "";
        p->start_time = start;
        p->duration = duration;
        p->data_type = MzMakeReservationParms::BY_NODE;
        p->number_of_nodes = 1;
        char *id = nullptr;
        MzError *err = nullptr;
        int rc = mz_make_reservation(340, p, &id, &err);
        std::string out = rc == 0 && id != nullptr ? id : "";
        free(id);
        delete err;
        delete p;
        return out;
    }

    // An hourly series of ten minutes on one machine, at minute of the
    // hour, that expires hours from now; its id, "" when refused.
    std::string make_series(int minute = 0, int hours = 8) {
        MzMakeReservationParms *p = nullptr;
        EXPECT_EQ(0, mz_init_reservation_param(340, &p));
        if (p == nullptr) return "";
        const std::string schedule = std::to_string(minute) + " * * * *";
        p->duration = 600;
        p->data_type = MzMakeReservationParms::BY_NODE;
        p->number_of_nodes = 1;
        p->recurring = 1;
        p->schedule = schedule.c_str();
        p->expiration = time(nullptr) + hours * 3600;
        char *made = nullptr;
        MzError *err = nullptr;
        EXPECT_EQ(0, mz_make_reservation(340, p, &made, &err)) << log();
        delete p;
        delete err;
        const std::string id = made != nullptr ? made : "";
        free(made);
        return id;
    }

    // A job of one step that asks for the reservation; its step id once the
    // negotiator has bound it, else "". It stays idle (no machine has its
    // class); it has a wall-clock limit, without which the backfill
    // scheduler ends it Not Run and the schedd lets it go.
    std::string submit_bound(const std::string &reservation) {
        std::string jcf = cluster.dir() + "/bound.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ executable = /bin/true\n"
                                        "# @ class = nosuch\n"
                                        "# @ wall_clock_limit = 600\n"
                                        "# @ mz_res_id = " +
                                            reservation + "\n# @ queue\n");
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        JobManagement *jm = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        delete err;
        jms.push_back(jm);
        if (rc != 0 || job == nullptr) return "";
        std::string step = std::string(job->id().data()) + ".0";
        if (!cm_logged("RES: enqueue_step_reservation: step " + step + ": ")) return "";
        return step;
    }

    static std::vector<Seen> query() {
        std::vector<Seen> out;
        void *q = mz_query(RESERVATIONS);
        if (q == nullptr) return out;
        mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
        int count = -1, err = -1;
        for (void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &err); o; o = mz_next_obj(q)) {
            Reservation *r = static_cast<Reservation *>(static_cast<Element *>(o));
            Seen s;
            s.id = r->id.data();
            s.owner = r->owner.data();
            s.state = r->state;
            s.mode = r->mode;
            for (int i = 0; i < r->reserved_nodes.size(); i++)
                s.machines.push_back(r->reserved_nodes[i].data());
            for (int i = 0; i < r->bound_step_ids.size(); i++)
                s.bound_steps.push_back(r->bound_step_ids[i].data());
            out.push_back(s);
        }
        mz_free_objs(q);
        mz_deallocate(q);
        return out;
    }
    static const Seen *find(const std::vector<Seen> &all, const std::string &id) {
        for (const Seen &s : all)
            if (s.id == id) return &s;
        return nullptr;
    }

    mztest::Child *negotiator = nullptr;
    mztest::Child *schedd = nullptr;
    std::vector<JobManagement *> jms;
};

TEST_F(ScheddReservationCopyDaemonTest, CopiesSurviveKillsOfEitherDaemonAndComeBackInTheirStates) {
    start_cluster();
    if (HasFatalFailure()) return;
    const int64_t now = time(nullptr);
    const std::string waiting = make(now + 7200, 1800);
    const std::string active = make(now + 5, 3000);
    ASSERT_FALSE(waiting.empty() || active.empty()) << log();
    for (const std::string &id : {waiting, active})
        EXPECT_TRUE(schedd_logged("Store Reservation " + id + " in ReservationQueue, rc=0."))
            << id << "\n"
            << schedd_log();
    // Turned active, the schedd's copy follows.
    EXPECT_TRUE(cm_logged("the state of Reservation " + active + " has been changed to ACTIVE"))
        << log();
    EXPECT_TRUE(schedd_logged("Update Reservation " + active + " in ReservationQueue, rc=0."))
        << schedd_log();
    const std::string step = submit_bound(waiting);
    ASSERT_FALSE(step.empty()) << log();

    kill(negotiator->pid(), SIGKILL);
    ASSERT_TRUE(negotiator->wait_exit(10000));

    // The schedd killed and started again reads its copies from the spool.
    kill_schedd();
    if (HasFatalFailure()) return;
    size_t from = schedd_log().size();
    start_schedd();
    if (HasFatalFailure()) return;
    for (const std::string &id : {waiting, active})
        EXPECT_TRUE(schedd_logged("Reservation " + id + " has been added to", from)) << id;
    std::string d = fresh_dump();
    EXPECT_NE(std::string::npos, d.find("Reservation " + waiting + ": state WAITING")) << d;
    EXPECT_NE(std::string::npos, d.find("Reservation " + active + ": state ACTIVE")) << d;

    // The negotiator starts again: the reset schedd's copies bring both back
    // in their states, the active one with its machine, and the schedd's
    // resend of its jobs binds the step to its reservation again.
    from = log().size();
    restart_negotiator(from);
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(cm_logged("RES_SYNC: Received ", from, 60000)) << log().substr(from);
    std::vector<Seen> all;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            all = query();
            const Seen *w = find(all, waiting);
            return w != nullptr && !w->bound_steps.empty() && find(all, active) != nullptr;
        },
        60000))
        << log().substr(from);
    const Seen *w = find(all, waiting);
    const Seen *a = find(all, active);
    ASSERT_NE(nullptr, w);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(int(Reservation::WAITING), w->state);
    EXPECT_EQ(int(Reservation::ACTIVE), a->state);
    EXPECT_EQ(std::vector<std::string>{cluster.host()}, a->machines);
    EXPECT_EQ(std::vector<std::string>{step}, w->bound_steps);
}

// A reservation that ended while the negotiator was down is removed at the
// schedd with its history record once the negotiator is back. (It has the
// machine to itself: a machine is reserved once for a window.)
TEST_F(ScheddReservationCopyDaemonTest,
       OneThatEndedWhileTheNegotiatorWasDownIsRemovedWithItsHistory) {
    start_cluster();
    if (HasFatalFailure()) return;
    const int64_t now = time(nullptr);
    const std::string ending = make(now + 5, 12);
    ASSERT_FALSE(ending.empty()) << log();
    EXPECT_TRUE(schedd_logged("Store Reservation " + ending + " in ReservationQueue, rc=0."))
        << schedd_log();
    // The negotiator goes down before it ends (if it ended first, its remove
    // order would do the same at the schedd).
    kill(negotiator->pid(), SIGKILL);
    ASSERT_TRUE(negotiator->wait_exit(10000));
    ASSERT_TRUE(mztest::wait_for([&] { return time(nullptr) > now + 20; }, 60000));
    const size_t from = log().size();
    const size_t schedd_from = schedd_log().size();
    restart_negotiator(from);
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(cm_logged("RES_SYNC: Received ", from, 60000))
        << log().substr(from) << "\nScheddLog:\n"
        << schedd_log();
    EXPECT_TRUE(schedd_logged("Removed Reservation " + ending + " from ReservationQueue, rc=0.",
                              schedd_from, 60000))
        << schedd_log().substr(schedd_from);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return history().find("id=" + ending + "!") != std::string::npos; }, 30000))
        << history();
    EXPECT_EQ(nullptr, find(query(), ending));
    const std::string d = fresh_dump();
    EXPECT_EQ(std::string::npos, d.find("Reservation " + ending + ":")) << d;
}

TEST_F(ScheddReservationCopyDaemonTest, OrdersFromOthersThanTheCentralManagerChangeNothing) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = make(time(nullptr) + 7200, 1800);
    ASSERT_FALSE(id.empty()) << log();
    ASSERT_TRUE(schedd_logged("Store Reservation " + id + " in ReservationQueue, rc=0."));

    mztest::UserProcess nobody("nobody");
    ASSERT_TRUE(nobody.valid());
    const int port = cluster.port("SCHEDD_PORT");
    auto read_int = [](MzStream &s) {
        int v = INT_MIN;
        return s.skiprecord() && s.route(v) ? std::to_string(v) : std::string("no answer");
    };
    const std::string host = cluster.host();
    // 124: a copy that would replace it with another owner's.
    std::string said = nobody.run([&] {
        return mztest::answer_of(
            port, MZ_CMD_CHANGE_RESERVATION,
            [&](MzStream &s) {
                Reservation *r = new Reservation();
                r->get_ref("test");
                r->id = id.c_str();
                r->owner = "mallory";
                r->schedd_host = host.c_str();
                r->update_count = 99;
                int ok = Element::route_encode(s, r);
                r->rel_ref("test");
                return ok != 0;
            },
            read_int);
    });
    EXPECT_EQ("-1", said);
    // 125: the removal of it.
    said = nobody.run([&] {
        return mztest::answer_of(
            port, MZ_CMD_REMOVE_RESERVATION,
            [&](MzStream &s) {
                string rid(id.c_str());
                int end = 0, type = 0;
                Vector<int> pending(0, 5);
                return s.route(rid) && s.route(end) && s.route(type) && pending.route(s);
            },
            read_int);
    });
    EXPECT_EQ("-1", said);
    // 126: a rebinding.
    said = nobody.run([&] {
        return mztest::answer_of(
            port, MZ_CMD_JOB_BIND,
            [&](MzStream &s) {
                string step((host + ".1.0").c_str()), rid(id.c_str());
                int method = 4;
                return s.route(step) && s.route(rid) && s.route(method);
            },
            read_int);
    });
    EXPECT_EQ("-1", said);
    for (int code : {124, 125, 126})
        EXPECT_TRUE(schedd_logged("Command " + std::to_string(code) + " from user nobody"))
            << code << "\n"
            << schedd_log();
    std::string d = fresh_dump();
    EXPECT_NE(std::string::npos, d.find("Reservation " + id + ": state WAITING, owner root")) << d;
    EXPECT_EQ(std::string::npos, d.find("mallory")) << d;

    // 132 from a user is refused by the negotiator; from this schedd's host
    // as root, a copy that names another schedd host is not restored.
    const int cm_port = cluster.port("NEGOTIATOR_PORT");
    auto send_list = [&](const char *rid, const char *schedd_host, int update_count = 0) {
        return [=](MzStream &s) {
            Reservation *r = new Reservation();
            r->get_ref("test");
            r->id = rid;
            r->update_count = update_count;
            r->owner = "mallory";
            r->schedd_host = schedd_host;
            r->start_time = time(nullptr) + 3600;
            r->duration = 600;
            r->reserved_nodes.insert(string(host.c_str()));
            return route_as_list(s, r);
        };
    };
    auto read_list = &read_answer_list;
    said = nobody.run([&] {
        return mztest::answer_of(cm_port, MZ_CMD_RESERVATION_SYNC,
                                 send_list("planted.1.r", host.c_str()), read_list);
    });
    EXPECT_EQ("broken", said);
    said = mztest::answer_of(cm_port, MZ_CMD_RESERVATION_SYNC,
                             send_list("elsewhere.1.r", "elsewhere.invalid"), read_list);
    // The answer holds every reservation of this host the sender did not
    // send.
    EXPECT_EQ(id + " end", said) << log();
    EXPECT_TRUE(cm_logged("Reservation elsewhere.1.r names schedd host elsewhere.invalid"))
        << log();
    std::vector<Seen> all = query();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(id, all[0].id);
    EXPECT_EQ("root", all[0].owner);
    // A schedd that holds every reservation of its host, none older than
    // the negotiator's, gets only the end marker; its copy is not taken.
    said = mztest::answer_of(cm_port, MZ_CMD_RESERVATION_SYNC,
                             send_list(id.c_str(), host.c_str(), 100), read_list);
    EXPECT_EQ("end", said) << log();
    all = query();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("root", all[0].owner);
}

// A copy the negotiator does not know that collides with one it holds (a
// schedd's copy of a reservation removed meanwhile, as after a spool put
// back): the younger one goes, and its owner and the administrators are
// mailed why; an older copy wins and the one held is cancelled, removed at
// its schedd and mailed about.
TEST_F(ScheddReservationCopyDaemonTest, TheLoserOfACollisionAtASynchronisationGoesWithAMail) {
    start_cluster();
    if (HasFatalFailure()) return;
    const int64_t start = time(nullptr) + 7200;
    const std::string id = make(start, 1800);
    ASSERT_FALSE(id.empty()) << log();
    ASSERT_TRUE(schedd_logged("Store Reservation " + id + " in ReservationQueue, rc=0."));
    const std::string host = cluster.host();
    auto sync = [&](const std::string &rid, int64_t created) {
        return mztest::answer_of(
            cluster.port("NEGOTIATOR_PORT"), MZ_CMD_RESERVATION_SYNC,
            [&](MzStream &s) {
                Reservation *r = new Reservation();
                r->get_ref("test");
                r->id = rid.c_str();
                r->owner = "root";
                r->schedd_host = host.c_str();
                r->creation_time = created;
                r->start_time = start + 600;
                r->duration = 600;
                r->reserved_nodes.insert(string(host.c_str()));
                return route_as_list(s, r);
            },
            &read_answer_list);
    };
    auto mail_about = [&](const std::string &rid) {
        std::string found;
        mztest::wait_for(
            [&] {
                for (const std::string &m : files_in(cluster.dir() + "/mail"))
                    if (m.find("Reservation " + rid + " Removed") != std::string::npos) found = m;
                return !found.empty();
            },
            30000);
        return found;
    };

    // Younger than the one held: discarded and mailed about.
    const std::string young = host + ".900.r";
    EXPECT_EQ(id + " end", sync(young, time(nullptr) + 100)) << log();
    std::string mail = mail_about(young);
    EXPECT_NE(std::string::npos, mail.find("it conflicted with reservation " + id)) << mail;
    std::vector<Seen> all = query();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(id, all[0].id);

    // Older: restored, and the one held goes, at its schedd too.
    const std::string old = host + ".901.r";
    const size_t schedd_from = schedd_log().size();
    EXPECT_EQ("end", sync(old, 1)) << log();
    mail = mail_about(id);
    EXPECT_NE(std::string::npos, mail.find("it conflicted with reservation " + old)) << mail;
    EXPECT_TRUE(
        schedd_logged("Removed Reservation " + id + " from ReservationQueue, rc=0.", schedd_from))
        << schedd_log().substr(schedd_from);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            all = query();
            return find(all, id) == nullptr && find(all, old) != nullptr;
        },
        30000))
        << log();
}

// A series comes back from the schedd's copy into a restarted negotiator
// with its recurrence, its current occurrence and the occurrence its owner
// removed; the removed occurrence stays out.
TEST_F(ScheddReservationCopyDaemonTest, ASeriesComesBackWithItsOccurrences) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = make_series();
    ASSERT_FALSE(id.empty()) << log();
    ASSERT_TRUE(schedd_logged("Store Reservation " + id + " in ReservationQueue, rc=0."));
    // Its third occurrence removed; the schedd's copy records it.
    const size_t updated = schedd_log().size();
    MzRemoveReservationParms *rm = nullptr;
    ASSERT_EQ(0, mz_init_remove_reservation_param(340, &rm));
    rm->ids.insert(string((id + ".2").c_str()));
    MzError *rm_err = nullptr;
    EXPECT_EQ(0, mz_remove_reservation_xtnd(340, &rm_err, &rm));
    delete rm;
    delete rm_err;
    ASSERT_TRUE(schedd_logged("Update Reservation " + id + " in ReservationQueue, rc=0.", updated))
        << schedd_log().substr(updated);

    auto seen = [&](std::string &recurrence, std::string &current, std::vector<int> &canceled) {
        void *q = mz_query(RESERVATIONS);
        if (q == nullptr) return false;
        mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
        int count = -1, e = -1;
        bool found = false;
        for (void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &e); o; o = mz_next_obj(q)) {
            Reservation *r = static_cast<Reservation *>(static_cast<Element *>(o));
            if (id != r->id.data()) continue;
            found = true;
            recurrence = r->recurrence.data();
            current = r->firstOccurrence() ? r->firstOccurrence()->id.data() : "";
            canceled.clear();
            for (int i = 0; i < r->canceled_occurrences.size(); i++)
                canceled.push_back(r->canceled_occurrences[i]);
        }
        mz_free_objs(q);
        mz_deallocate(q);
        return found;
    };
    std::string recurrence, current;
    std::vector<int> canceled;
    ASSERT_TRUE(seen(recurrence, current, canceled)) << log();
    EXPECT_EQ(std::vector<int>{2}, canceled);
    const std::string before = current;

    kill(negotiator->pid(), SIGKILL);
    ASSERT_TRUE(negotiator->wait_exit(10000));
    const size_t from = log().size();
    restart_negotiator(from);
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(cm_logged("RES_SYNC: Received ", from, 60000)) << log().substr(from);
    ASSERT_TRUE(mztest::wait_for([&] { return seen(recurrence, current, canceled); }, 60000))
        << log().substr(from);
    EXPECT_EQ("0 * * * *", recurrence);
    EXPECT_EQ(before, current);
    EXPECT_EQ(id + ".0", current);
    EXPECT_EQ(std::vector<int>{2}, canceled);
}

// Occurrences removed one after another, each removal followed at once by
// the query, while the negotiator takes the removed occurrences off its
// remove queue: every answer is whole, each series with the occurrences
// removed so far.
TEST_F(ScheddReservationCopyDaemonTest, AQueryWhileOccurrencesAreRemovedIsWhole) {
    start_cluster();
    if (HasFatalFailure()) return;
    std::vector<std::string> ids;
    for (int minute : {0, 15, 30, 45}) {
        ids.push_back(make_series(minute, 20));
        ASSERT_FALSE(ids.back().empty()) << log();
    }
    for (int n = 1; n <= 12; n++) {
        MzRemoveReservationParms *rm = nullptr;
        ASSERT_EQ(0, mz_init_remove_reservation_param(340, &rm));
        for (const std::string &id : ids)
            rm->ids.insert(string((id + "." + std::to_string(n)).c_str()));
        MzError *rm_err = nullptr;
        EXPECT_EQ(0, mz_remove_reservation_xtnd(340, &rm_err, &rm)) << log();
        delete rm;
        delete rm_err;
        std::vector<int> removed;
        for (int i = 1; i <= n; i++) removed.push_back(i);
        void *q = mz_query(RESERVATIONS);
        ASSERT_NE(nullptr, q);
        mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
        int count = -1, e = -1;
        size_t seen = 0;
        for (void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &e); o; o = mz_next_obj(q)) {
            Reservation *r = static_cast<Reservation *>(static_cast<Element *>(o));
            seen++;
            std::vector<int> canceled;
            for (int i = 0; i < r->canceled_occurrences.size(); i++)
                canceled.push_back(r->canceled_occurrences[i]);
            EXPECT_EQ(removed, canceled) << r->id.data() << " after removal " << n;
            EXPECT_NE(nullptr, r->firstOccurrence()) << r->id.data();
        }
        mz_free_objs(q);
        mz_deallocate(q);
        ASSERT_EQ(ids.size(), seen) << "after removal " << n << ", error " << e << "\n" << log();
    }
}

// A job that names a later occurrence of a series (as a recurring job that
// came back for it does, and as its schedd resends it) waits bound to the
// series instead of being parked as bound to a reservation that does not
// exist.
TEST_F(ScheddReservationCopyDaemonTest, AJobNamingALaterOccurrenceIsBoundToItsSeries) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = make_series();
    ASSERT_FALSE(id.empty()) << log();
    const std::string step = submit_bound(id + ".2");
    ASSERT_FALSE(step.empty()) << log();
    std::vector<Seen> all;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            all = query();
            const Seen *r = find(all, id);
            return r != nullptr && r->bound_steps == std::vector<std::string>{step};
        },
        30000))
        << log();
    EXPECT_EQ(std::string::npos, log().find("Reservation " + id + ".2 doesn't exist")) << log();
}

}  // namespace
