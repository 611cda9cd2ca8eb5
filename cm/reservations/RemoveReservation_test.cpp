// The remove request in the negotiator: who may remove what, the answer,
// and what a removal leaves of one-time reservations and of the
// occurrences of a recurring one.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/ReservationQuery.h"
#include "cm/reservations/RemoveReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationUpdates.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/testing/JobQueryInProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/RemoveReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"
#include "testing/LogCapture.h"

namespace {

class RemoveReservationTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        enter_machine_table("Idle");
        saved = cmReservation::settings;
        cmReservation::settings.remove_delay = 0;
        negotiator->Max_CM_cycle_delay = 0;
    }

    void TearDown() override {
        negotiator->reservation_queues->stop();
        for (cmReservation *r : made) r->rel_ref("test");
        made.clear();
        leave_machine_table();
        cmReservation::settings = saved;
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
        BackfillTestCluster::TearDown();
    }

    static int64_t now() { return static_cast<int64_t>(time(nullptr)); }

    // A reservation two hours ahead on host, entered in the index and the
    // queues; one reference held by the test.
    cmReservation *reservation(const char *id, const char *owner, const char *group,
                               const char *host, bool recurring = false) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = id;
        r->owner = owner;
        r->group = group;
        r->schedd_host = "s0";
        r->start_time = now() + 7200;
        r->setup_lead = 60;
        r->duration = 600;
        if (recurring) {
            r->reservation_type = Reservation::RECURRING;
            r->schedule = std::make_unique<RecurringSchedule>();
            for (int i = 0; i < 5; i++) r->schedule->starts.push_back(r->start_time + i * 3600);
            r->schedule->duration = 600;
        }
        r->addMachines(std::vector<string>{string(host)});
        if (std::string(owner) == "ann")
            r->initializeCM(user.get(), group_rec_or_null(group));
        else
            r->initializeCM(nullptr, nullptr);
        {
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            enqueue_reservation(r, false);
        }
        made.push_back(r);
        return r;
    }
    GroupRec *group_rec_or_null(const char *g) {
        return std::string(g) == "physics" ? group.get() : nullptr;
    }

    bool indexed(const char *id) {
        string key(id);
        Reservation *r = negotiator->global_reservation_path.find_r(&key);
        if (r != nullptr) r->rel_ref("test");
        return r != nullptr;
    }

    // The remove queue's timer takes reservations out of the index.
    int index_count() {
        BTreeManager<Reservation, string> &index = negotiator->global_reservation_path;
        mz_read_lock(index.lock, "global_reservation_path.lock", "test");
        int n = index.count();
        mz_unlock(index.lock, "global_reservation_path.lock", "test");
        return n;
    }

    // carol administers the group chem.
    int remove(const MzRemoveReservationParms &p, const char *requester, bool admin) {
        ReservationPlaces places{negotiator->global_reservation_path,
                                 negotiator->active_reservation_path,
                                 negotiator->update_queues_lock, negotiator->reservation_queues};
        RemoveReservationRequest request(
            places, p, string(requester), admin,
            [](const string &u, const string &g) { return u == "carol" && g == "chem"; });
        return request.run();
    }

    // Everything left goes, and leaves the index.
    void clear_all() {
        MzRemoveReservationParms p;
        p.ids.insert(string("all"));
        EXPECT_EQ(0, remove(p, "root", true));
        EXPECT_TRUE(mztest::wait_for([&] { return index_count() == 0; }, 30000));
        for (cmReservation *r : made) r->rel_ref("test");
        made.clear();
    }

    ReservationSettings saved;
    std::vector<cmReservation *> made;
};

std::vector<int> ints(const Vector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

TEST_F(RemoveReservationTest, OneTimeReservationsGoForTheirOwnerGroupAdministratorOrAdministrator) {
    struct Case {
        const char *name;
        const char *requester;
        bool admin;
        std::vector<const char *> ids, users, hosts;
        int answer;
        bool ann_cancelled, bob_cancelled;
    };
    // ann's s0.1.r (physics, m0), bob's s0.2.r (chem, m1).
    const std::vector<Case> cases = {
        {"owner by id", "ann", false, {"s0.1.r"}, {}, {}, 0, true, false},
        {"another's id", "ann", false, {"s0.2.r"}, {}, {}, -19, false, false},
        {"the group's administrator", "carol", false, {"s0.2.r"}, {}, {}, 0, false, true},
        {"administrator's all", "root", true, {"all"}, {}, {}, 0, true, true},
        {"a user's all is his own", "ann", false, {"all"}, {}, {}, 0, true, false},
        {"unknown id, the others still go",
         "ann",
         false,
         {"s0.9.r", "s0.1.r"},
         {},
         {},
         -17,
         true,
         false},
        {"refused and unknown", "ann", false, {"s0.2.r", "s0.9.r"}, {}, {}, -17, false, false},
        {"named twice", "ann", false, {"s0.1.r", "s0.1.r"}, {}, {}, 0, true, false},
        {"by owner list", "bob", false, {}, {"bob"}, {}, 0, false, true},
        {"by host list, another's", "ann", false, {}, {}, {"m1"}, -19, false, false},
        {"by host list, an administrator", "root", true, {}, {}, {"m1"}, 0, false, true},
        {"the name in the request is not the requester",
         "",
         false,
         {"s0.1.r"},
         {},
         {},
         -19,
         false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_ALWAYS | D_RESERVATION);
        cmReservation *a = reservation("s0.1.r", "ann", "physics", "m0");
        cmReservation *b = reservation("s0.2.r", "bob", "chem", "m1");
        ASSERT_EQ(1, m(0)->reservation_path.count());
        MzRemoveReservationParms p;
        p.user_name = "root";  // what the request claims counts for nothing
        for (const char *id : c.ids) p.ids.insert(string(id));
        for (const char *u : c.users) p.users.insert(string(u));
        for (const char *h : c.hosts) p.hosts.insert(string(h));
        EXPECT_EQ(c.answer, remove(p, c.requester, c.admin));
        EXPECT_EQ(c.ann_cancelled, a->state == Reservation::CANCEL) << reservation_state(a->state);
        EXPECT_EQ(c.bob_cancelled, b->state == Reservation::CANCEL) << reservation_state(b->state);
        // A cancelled one leaves its queues and gives its machine back; the
        // other keeps both.
        EXPECT_EQ(c.ann_cancelled ? 0 : 1, m(0)->reservation_path.count());
        EXPECT_EQ(c.bob_cancelled ? 0 : 1, m(1)->reservation_path.count());
        EXPECT_EQ(c.ann_cancelled, !negotiator->reservation_queues->setup.holds(a));
        if (c.answer == -19) {
            bool logged = false;
            for (const std::string &l : log.lines())
                logged |= l.rfind(std::string("RES: RemoveReservationCmd: ") + c.requester +
                                      " has no permission to remove reservation ",
                                  0) == 0;
            EXPECT_TRUE(logged);
        }
        clear_all();
    }
}

TEST_F(RemoveReservationTest, OccurrencesOfARecurringReservation) {
    struct Case {
        const char *name;
        std::vector<const char *> ids;
        int end_hours;  // end of the window, hours from the first start; 0 none
        int answer;
        int series_state;
        std::vector<int> canceled;
        int current;  // the current occurrence afterwards; -1 not looked at
        bool keeps_machine;
    };
    const std::vector<Case> cases = {
        {"the whole series", {"s0.3.r"}, 0, 0, Reservation::CANCEL, {}, -1, false},
        {"one future occurrence", {"s0.3.r.2"}, 0, 0, Reservation::WAITING, {2}, 0, true},
        {"two future occurrences",
         {"s0.3.r.2", "s0.3.r.3"},
         0,
         0,
         Reservation::WAITING,
         {2, 3},
         0,
         true},
        {"with and without a suffix: the whole",
         {"s0.3.r.2", "s0.3.r"},
         0,
         0,
         Reservation::CANCEL,
         {2},
         -1,
         false},
        {"the current occurrence: the next one comes",
         {"s0.3.r.0"},
         0,
         0,
         Reservation::WAITING,
         {0},
         1,
         true},
        {"a window to the second occurrence",
         {"s0.3.r"},
         1,
         0,
         Reservation::WAITING,
         {0, 1},
         2,
         true},
        {"past the schedule's expiration", {"s0.3.r.4"}, 0, -17, Reservation::WAITING, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmReservation *r = reservation("s0.3.r", "ann", "physics", "m2", true);
        if (std::string(c.name).find("expiration") != std::string::npos)
            r->expiration = r->schedule->timeAtIndex(3);
        ASSERT_NE(nullptr, r->currentOccurrence());
        ASSERT_EQ(0, r->currentOccurrence()->occurrence_id);
        MzRemoveReservationParms p;
        for (const char *id : c.ids) p.ids.insert(string(id));
        if (c.end_hours > 0) p.end_time = r->start_time + int64_t(c.end_hours) * 3600 + 1;
        EXPECT_EQ(c.answer, remove(p, "ann", false));
        EXPECT_EQ(c.series_state, r->state) << reservation_state(r->state);
        EXPECT_EQ(c.canceled, ints(r->canceled_occurrences));
        if (c.current >= 0) {
            ASSERT_NE(nullptr, r->currentOccurrence());
            EXPECT_EQ(c.current, r->currentOccurrence()->occurrence_id);
        }
        EXPECT_EQ(c.keeps_machine, m(2)->reservation_path.count() > 0);
        clear_all();
    }
}

}  // namespace

namespace {

// Some occurrences cancelled, then the whole series while it is still on
// the remove queue: it gives its machine back all the same.
TEST_F(RemoveReservationTest, AWholeSeriesAfterSomeOfItsOccurrencesGivesItsMachineBack) {
    cmReservation::settings.remove_delay = 3600;
    cmReservation *r = reservation("s0.4.r", "ann", "physics", "m2", true);
    // Its remove-queue entry comes due an hour after this end.
    r->setActualReservationEndTime(now());
    MzRemoveReservationParms some;
    some.ids.insert(string("s0.4.r.2"));
    EXPECT_EQ(0, remove(some, "ann", false));
    EXPECT_EQ(Reservation::WAITING, r->state);
    EXPECT_TRUE(negotiator->reservation_queues->remove.holds(r));
    EXPECT_GT(m(2)->reservation_path.count(), 0);

    MzRemoveReservationParms whole;
    whole.ids.insert(string("s0.4.r"));
    EXPECT_EQ(0, remove(whole, "ann", false));
    EXPECT_EQ(Reservation::CANCEL, r->state);
    EXPECT_EQ(0, m(2)->reservation_path.count());
    EXPECT_TRUE(negotiator->reservation_queues->remove.holds(r));

    // Out of the index before the fixture goes.
    MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
    negotiator->reservation_queues->remove.dequeueReservation(r);
    removeReservationFromQueue(r);
}

}  // namespace

namespace {

// The reservation query of every reservation, served in this process
// (serve_in_process) and read back as the commands read it: each
// reservation's id and cancelled occurrences, or nothing with *whole false
// when the answer broke off.
using Answer = std::vector<std::pair<std::string, std::vector<int>>>;
Answer read_reservations(MzStream &client, bool *whole) {
    Answer out;
    *whole = false;
    client.decode();
    int count = -1;
    if (!client.skiprecord() || !client.route(count) || count < 0) return out;
    if (count > 0 && !client.skiprecord()) return out;
    for (int i = 0; i < count; i++) {
        Element *e = nullptr;
        if (!Element::route_decode(
                client, e,
                [](Element *x) -> Element * { return dynamic_cast<Reservation *>(x); }) ||
            e == nullptr) {
            if (e != nullptr) Element::discard(e);
            out.clear();
            return out;
        }
        Reservation *r = static_cast<Reservation *>(e);
        out.emplace_back(r->id.data(), ints(r->canceled_occurrences));
        Element::discard(e);
    }
    *whole = true;
    return out;
}

Answer query_all(cmMachine *peer, bool *whole) {
    QueryParms request;
    request.flags = QueryParms::ALL;
    Answer out = mztest::serve_in_process<Answer>(
        127, request,
        [&](MzStream &s) -> TransAction * {
            return new QueryReservationsInboundTransaction(s, peer);
        },
        [&](MzStream &s) { return read_reservations(s, whole); });
    Thread::loseControl();  // as the connection thread does when it ends
    return out;
}

// Series of ids, each with occurrences enough for last removals and the
// current one.
void make_series(RemoveReservationTest &t, const std::vector<std::string> &ids, int last) {
    for (const std::string &id : ids) {
        cmReservation *r = t.reservation(id.c_str(), "ann", "physics", "m2", true);
        for (int i = 5; i < last + 10; i++) r->schedule->starts.push_back(r->start_time + i * 3600);
    }
}

// Occurrences 1 to last of each series removed one after another on a
// thread of its own, with the process-wide control as the remove command
// runs; each then leaves the remove queue by its timer (which runs without
// the control). Joined on every way out.
class OccurrenceRemover {
  public:
    OccurrenceRemover(RemoveReservationTest &t, const std::vector<std::string> &ids, int last)
        : _thread([&t, ids, last, this] {
              for (int n = 1; n <= last; n++) {
                  MzRemoveReservationParms p;
                  for (const std::string &id : ids)
                      p.ids.insert(string((id + "." + std::to_string(n)).c_str()));
                  Thread::gainControl();
                  EXPECT_EQ(0, t.remove(p, "ann", false)) << n;
                  Thread::loseControl();
              }
              _done = true;
          }) {}
    ~OccurrenceRemover() { join(); }
    bool done() const { return _done; }
    void join() {
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// A prefix of the occurrences, in the order they were removed.
std::vector<int> first_occurrences(size_t count) {
    std::vector<int> out;
    for (int i = 1; i <= static_cast<int>(count); i++) out.push_back(i);
    return out;
}

// The occurrences of a series removed one after another on another thread
// while the query sends the series again and again: every answer is whole,
// with the occurrences removed so far.
TEST_F(RemoveReservationTest, AQueryWhileOccurrencesAreRemovedIsWhole) {
    const std::vector<std::string> ids = {"s0.6.r", "s0.7.r", "s0.8.r", "s0.9.r"};
    const int last = 100;
    make_series(*this, ids, last);
    OccurrenceRemover remover(*this, ids, last);
    int queries = 0;
    bool last_round = false;
    while (!last_round) {
        last_round = remover.done();
        bool whole = false;
        auto seen = query_all(m(2), &whole);
        queries++;
        if (!whole || seen.size() != ids.size()) {
            ADD_FAILURE() << "query " << queries << ": whole " << whole << ", " << seen.size()
                          << " reservations";
            break;
        }
        for (const auto &[id, canceled] : seen) {
            EXPECT_EQ(first_occurrences(canceled.size()), canceled) << id << ", query " << queries;
            if (last_round) {
                EXPECT_EQ(static_cast<size_t>(last), canceled.size()) << id;
            }
        }
    }
    remover.join();
    clear_all();
}

// What the schedd reads of a change order sent on a socket pair, its
// answer 0 waiting in the pair: the series' cancelled and history-pending
// occurrences, with *whole false when the order did not come through.
struct ReadOrder {
    bool whole = false;
    std::vector<int> canceled, pending;
};
ReadOrder send_change_order(OutboundTransAction *tx) {
    ReadOrder out;
    FileDesc *ends[2] = {nullptr, nullptr};
    EXPECT_EQ(0, FileDesc::socketpair(ends[0], ends[1]));
    for (FileDesc *end : ends) end->setTimeout(5000);
    MzStream negotiator_end(ends[0]), schedd_end(ends[1]);
    // The schedd's answer waits in the pair before the order goes.
    int zero = 0;
    schedd_end.encode();
    EXPECT_TRUE(schedd_end.route(zero) && schedd_end.endofrecord(1));
    // The queue's thread sends an order with the process-wide control.
    Thread::gainControl();
    const int sent = tx->executeCommand(&negotiator_end);
    Thread::loseControl();
    if (sent != 1) return out;
    schedd_end.decode();
    int code = 0;
    Element *e = nullptr;
    if (!schedd_end.skiprecord() || !schedd_end.route(code) || code != MZ_CMD_CHANGE_RESERVATION ||
        !Element::route_decode(
            schedd_end, e,
            [](Element *x) -> Element * { return dynamic_cast<Reservation *>(x); }) ||
        e == nullptr) {
        if (e != nullptr) Element::discard(e);
        return out;
    }
    Reservation *r = static_cast<Reservation *>(e);
    out.canceled = ints(r->canceled_occurrences);
    out.pending = ints(r->history_pending_occurrences);
    Element::discard(e);
    out.whole = true;
    return out;
}

// The order that sends a series to its schedd, made as a queuing thread
// makes it (under "Update Queues") and sent as the schedd's queue sends it
// while the series' occurrences are removed and leave the remove queue: the
// schedd reads every order whole, with the occurrences removed by the time
// it was made.
TEST_F(RemoveReservationTest, AChangeOrderWhileOccurrencesAreRemovedIsWhole) {
    const std::vector<std::string> ids = {"s0.10.r"};
    const int last = 100;
    make_series(*this, ids, last);
    cmReservation *r = made.back();
    OccurrenceRemover remover(*this, ids, last);
    int orders = 0;
    bool last_round = false;
    while (!last_round) {
        last_round = remover.done();
        RefHolder<OutboundTransAction> tx;
        {
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            tx =
                RefHolder<OutboundTransAction>(new ChangeReservationOutboundTransaction(r), "test");
        }
        ReadOrder read = send_change_order(tx.get());
        orders++;
        if (!read.whole) {
            ADD_FAILURE() << "order " << orders << " did not come through whole";
            break;
        }
        EXPECT_EQ(first_occurrences(read.canceled.size()), read.canceled) << "order " << orders;
        for (int n : read.pending)
            EXPECT_TRUE(n >= 1 && n <= static_cast<int>(read.canceled.size()))
                << "order " << orders << ": pending " << n;
        if (last_round) {
            EXPECT_EQ(static_cast<size_t>(last), read.canceled.size());
        }
    }
    remover.join();
    clear_all();
}

// The remove order copies a series' history-pending occurrences under the
// reservation's lock alone, which the remove command and the remove queue
// hold as they change the list: made again and again while occurrences are
// removed, each copy lists removed occurrences, each once.
TEST_F(RemoveReservationTest, ARemoveOrderWhileOccurrencesAreRemovedCopiesAWholeList) {
    const std::vector<std::string> ids = {"s0.11.r"};
    const int last = 100;
    make_series(*this, ids, last);
    cmReservation *r = made.back();
    // The copies are made without the process-wide control, as a timer's
    // thread makes them.
    Thread::loseControl();
    OccurrenceRemover remover(*this, ids, last);
    int orders = 0;
    bool last_round = false;
    while (!last_round) {
        last_round = remover.done();
        RemoveReservationOutboundTransaction *order = new RemoveReservationOutboundTransaction(r);
        RefHolder<OutboundTransAction> tx(order, "test");
        orders++;
        std::vector<int> pending = ints(order->historyPending());
        std::vector<int> sorted = pending;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
            << "order " << orders;
        for (int n : pending)
            EXPECT_TRUE(n >= 1 && n <= last) << "order " << orders << ": pending " << n;
    }
    remover.join();
    clear_all();
}

}  // namespace
