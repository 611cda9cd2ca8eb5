// The reservation core in the negotiator: states walked by the real timed
// queues (times a few seconds ahead), recurring series, the setup check's
// mail, the mode mail and the counts and references a reservation leaves.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

// Begins each line that setReservationStatus logs. The tests build whole expected lines from it
// and also count lines that merely start with it.
const char *STATE_SIG = "void cmReservation::setReservationStatus(reservation_state_code)";

// For WAITING and SETUP this gives the signature followed by ": WAITING (OLD) => SETUP (NEW)" and
// a newline, to be matched as a whole line.
std::string state_line(const char *from, const char *to) {
    return std::string(STATE_SIG) + ": " + from + " (OLD) => " + to + " (NEW)\n";
}

// Counts equal lines instead of asking whether one exists, so a state change that ran twice is
// noticed.
int count_of(LogCapture &log, const std::string &line) {
    int n = 0;
    for (const std::string &s : log.lines())
        if (s == line) n++;
    return n;
}

// Adds to the backfill cluster what reservations need: machines that can be found by name,
// settings that make an ended reservation go at once, and a temporary directory where mails land
// as files. Reservations made through it are released in TearDown unless the test has done so
// itself.
class ReservationCoreTest : public BackfillTestCluster {
  public:
    // The base runs first because the machines, the negotiator and the start collection used below
    // are set up by it. Whatever is changed here outside the fixture is put back in TearDown.
    void SetUp() override {
        BackfillTestCluster::SetUp();
        // The reservation work takes the start collection's lock itself.
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        for (int i = 0; i < 3; i++) {
            // The index is the machine's position in a reservation's bit set, so each machine
            // needs one of its own.
            m(i)->machine_index = i;
            m(i)->startd_configured = 1;
            m(i)->startd_state = "Idle";
            // Registers the machine by name; without this, addMachines would keep m0 to m2 as
            // unknown names and link nothing.
            Machine::add_machine(m(i));
        }
        // The settings are static and outlive the test, so they are saved before the first change.
        saved = cmReservation::settings;
        // With the default of 300 seconds the waits for a removal would run out.
        cmReservation::settings.remove_delay = 0;
        cmReservation::settings.administrators = {"root"};
        negotiator->Max_CM_cycle_delay = 0;
        mkdir(mail_dir().c_str(), 0700);
        // The mail directory is given through a configuration file, so mails end up as files that
        // mails() can read.
        std::ofstream(dir.path() + "/config") << "MAIL_DROP_DIR = " << mail_dir() << "\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzConfig::setCurrent(&config);
        // The count is static and may not be 0 when a test starts, so tests compare with this base
        // and not with 0.
        base_total = cmReservation::cur_total_reservations;
    }

    void TearDown() override {
        // The timed queues are stopped first, before the reservations and machines they work on
        // are let go.
        negotiator->reservation_queues->stop();
        // Only reservations still listed are released; a test that released one itself has cleared
        // the list.
        for (cmReservation *r : made) r->rel_ref("test");
        made.clear();
        for (int i = 0; i < 3; i++) Machine::remove_machine(m(i));
        cmReservation::settings = saved;
        // The configuration is a member of this fixture, so the global pointer must not outlive
        // it.
        MzConfig::setCurrent(nullptr);
        // SetUp gave this lock up after the base had set up; it is taken again so that the base
        // finds it as it left it.
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
        BackfillTestCluster::TearDown();
    }

    std::string mail_dir() const { return dir.path() + "/mail"; }
    // The texts come in directory order, which says nothing about the order of sending, so a test
    // finds a new mail by comparing two calls. A directory that cannot be opened gives an empty
    // list.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(mail_dir().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(mztest::read_file(mail_dir() + "/" + e->d_name));
            closedir(d);
        }
        return out;
    }

    // A reservation of ann's in physics on the named hosts, one reference
    // held by the test.
    cmReservation *reservation(const char *id, std::vector<const char *> hosts, int64_t start,
                               int64_t lead, int duration) {
        cmReservation *r = new cmReservation;
        // The test's reference comes before any other use, so nothing that takes and drops a
        // reference can bring the count to zero.
        r->get_ref("test");
        r->id = id;
        r->owner = "ann";
        r->group = "physics";
        r->schedd_host = "s0";
        r->start_time = start;
        r->setup_lead = lead;
        r->duration = duration;
        std::vector<string> names;
        for (const char *h : hosts) names.push_back(string(h));
        // Comes after the id and the start, because a machine keeps its reservations ordered by
        // these two. Hosts not registered as machines stay as names only.
        r->addMachines(names);
        // Listed for TearDown. A test that drops the reference earlier must clear the list, or it
        // would be dropped twice.
        made.push_back(r);
        return r;
    }

    // Takes the write lock that enqueue_reservation is called under. It gives back no result, so
    // tests that need the result hold the lock and call the function themselves.
    void enqueue(cmReservation *r, bool restoring = false) {
        MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
        enqueue_reservation(r, restoring);
    }

    bool indexed(const string &id) {
        Reservation *r = negotiator->global_reservation_path.find_r(&id);
        // The lookup adds a reference, which has to go again or the reference counts checked later
        // would be one too high. After that the pointer is only compared with null.
        if (r != nullptr) r->rel_ref("test");
        return r != nullptr;
    }

    // True when no reservation waits in one of the four timed queues and none is listed as active.
    bool queues_empty() {
        ReservationQueues *q = negotiator->reservation_queues;
        return q->setup.count() == 0 && q->start.count() == 0 && q->end.count() == 0 &&
               q->remove.count() == 0 && negotiator->active_reservation_path.count() == 0;
    }

    // The wall clock in seconds, which the timed queues run by; it is not the fixture's NOW, the
    // origin of the time axis.
    static int64_t now() { return static_cast<int64_t>(time(nullptr)); }

    mztest::TempDir dir;
    MzConfig config;
    ReservationSettings saved;
    int base_total = 0;
    std::vector<cmReservation *> made;
};

// One-time reservations walked through their states by the timed queues.
TEST_F(ReservationCoreTest, OneTimeReservationsWalkTheirStatesAndLeaveNothingBehind) {
    struct Case {
        const char *name;
        int start_in;    // seconds from now
        int lead;        // setup lead
        int entered_in;  // -1: WAITING; else the state it is entered in
        bool cancel;     // cancelled after it was queued, before its setup time
        // The changes expected in the log, each exactly once. An empty list means no change may be
        // logged at all.
        std::vector<std::pair<const char *, const char *>> states;
    };
    // With a start 2 seconds ahead and a lead of 30, the setup time lies 28 seconds back, so SETUP
    // follows at once; ACTIVE comes at 2 seconds and COMPLETE one second later. The cancelled row
    // has its setup time 2 seconds ahead, which leaves room for the cancel to come first.
    const std::vector<Case> cases = {
        {"setup time past",
         2,
         30,
         -1,
         false,
         {{"WAITING", "SETUP"}, {"SETUP", "ACTIVE"}, {"ACTIVE", "COMPLETE"}}},
        {"setup lead 0",
         1,
         0,
         -1,
         false,
         {{"WAITING", "SETUP"}, {"SETUP", "ACTIVE"}, {"ACTIVE", "COMPLETE"}}},
        {"cancelled before its time", 3, 1, -1, true, {{"WAITING", "CANCEL"}}},
        {"entered in CANCEL", 2, 1, Reservation::CANCEL, false, {}},
        {"entered in COMPLETE", 2, 1, Reservation::COMPLETE, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_ALWAYS | D_RESERVATION);
        const int user_before = user->cur_total_reservations;
        const int group_before = group->cur_total_reservations;
        cmReservation *r = reservation("s0.1.r", {"m0"}, now() + c.start_in, c.lead, 1);
        // The state is written directly, not through setReservationStatus, so no line is logged
        // and no action runs.
        if (c.entered_in >= 0) r->state = c.entered_in;
        r->initializeCM(user.get(), group.get());
        EXPECT_EQ(user->cur_total_reservations, user_before + 1);
        EXPECT_EQ(cmReservation::cur_total_reservations, base_total + 1);
        enqueue(r);
        ASSERT_TRUE(indexed(r->id));
        // A reservation entered in an ended state reaches the index but no timed queue, so the
        // test puts it on the remove queue itself.
        if (c.entered_in >= 0) {
            EXPECT_TRUE(queues_empty());
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            negotiator->reservation_queues->remove.enqueueRemoved(r);
        }
        if (c.cancel) {
            {
                // The inner block ends the hold before the wait below, which depends on the setup
                // queue making progress.
                MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
                r->setReservationStatus(Reservation::CANCEL);
            }
            // The cancel leaves the entry on the setup queue. When its time comes, the queue finds
            // the state CANCEL and goes no further, and only this line tells that it did.
            ASSERT_TRUE(mztest::wait_for(
                [&] {
                    return log.contains(
                        "RES: ReservationSetupQueue::process: Reservation s0.1.r is in CANCEL "
                        "state. The SETUP process will not continue.\n");
                },
                30000));
            EXPECT_EQ(r->state, Reservation::CANCEL);
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            // The cancel alone does not take the reservation out of the index here; the remove
            // queue does.
            negotiator->reservation_queues->remove.enqueueRemoved(r);
        }
        ASSERT_TRUE(mztest::wait_for([&] { return !indexed(r->id); }, 30000));
        for (const auto &s : c.states) EXPECT_EQ(1, count_of(log, state_line(s.first, s.second)));
        int lines = 0;
        for (const std::string &l : log.lines())
            if (l.rfind(STATE_SIG, 0) == 0) lines++;
        // Counts lines by their beginning, so a change that no row expects fails the test even
        // when all the expected ones are there.
        EXPECT_EQ(lines, static_cast<int>(c.states.size()));
        EXPECT_TRUE(queues_empty());
        EXPECT_EQ(user->cur_total_reservations, user_before);
        EXPECT_EQ(group->cur_total_reservations, group_before);
        EXPECT_EQ(cmReservation::cur_total_reservations, base_total);
        // Given back: the machine and the reservation forget each other.
        EXPECT_EQ(r->machines.count(), 0);
        EXPECT_EQ(m(0)->reservation_path.count(), 0);
        // The machine's real reserved amount is back at 0: the hold taken for SETUP was given back
        // once.
        EXPECT_EQ(m(0)->reservation_use.getReal(), 0);
        // The timed queue whose action took the reservation out lets its
        // own reference go just after the action returns.
        EXPECT_TRUE(mztest::wait_for([&] { return r->display_ref() == 1; }, 30000))
            << r->display_ref();
        // Cleared before the last reference goes, so that TearDown does not touch a reservation
        // that is gone.
        made.clear();
        r->rel_ref("test");
    }
}

// A series on a list schedule one second apart: occurrences 0, 1, 2 (1 on an
// alternate machine), 3 and 4 cancelled, and the end at the expiration or
// when the schedule has no more.
TEST_F(ReservationCoreTest, SeriesMakesItsOccurrencesAndCompletes) {
    struct Case {
        const char *name;
        int expiration_after;  // seconds after the first start; -1 none
        bool partial_cancel;   // CANCEL then WAITING before it runs
        // The occurrence numbers that must become ACTIVE; the loop below checks that the others do
        // not.
        std::vector<int> run;
    };
    // Occurrence i starts at first + i, and 3 and 4 are cancelled, so the full run is 0, 1, 2 and
    // 5. An expiration at first + 4 lies before occurrence 5 at first + 5, so the series ends
    // after 2.
    const std::vector<Case> cases = {
        {"schedule ends", -1, false, {0, 1, 2, 5}},
        {"expiration before occurrence 5", 4, false, {0, 1, 2}},
        {"partial cancel, then the end", 4, true, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_ALWAYS | D_RESERVATION);
        const int user_before = user->cur_total_reservations;
        const int64_t first = now() + 2;
        cmReservation *r = reservation("s0.2.r", {"m0"}, first, 0, 1);
        r->reservation_type = Reservation::RECURRING;
        // The list of starts is filled by hand, so no recurrence text is parsed and the
        // occurrences can be one second apart.
        r->schedule = std::make_unique<RecurringSchedule>();
        for (int i = 0; i < 6; i++) r->schedule->starts.push_back(first + i);
        r->schedule->duration = 1;
        r->canceled_occurrences.insert(3);
        r->canceled_occurrences.insert(4);
        std::vector<string> alt = {string("m2")};
        // Alternates are found by start time: first + 1 is occurrence 1, which then runs on m2 in
        // place of m0. The log checks below look for both halves of that.
        r->addAlternate(first + 1, alt);
        if (c.expiration_after >= 0) r->expiration = first + c.expiration_after;
        r->initializeCM(user.get(), group.get());
        enqueue(r);
        // Both changes are made under one hold, so no other holder of the lock sees the series in
        // CANCEL.
        if (c.partial_cancel) {
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            r->setReservationStatus(Reservation::CANCEL);
            r->setReservationStatus(Reservation::WAITING);
            // Only some occurrences went: the series still counts.
            EXPECT_EQ(user->cur_total_reservations, user_before + 1);
            EXPECT_EQ(cmReservation::cur_total_reservations, base_total + 1);
        }
        ASSERT_TRUE(mztest::wait_for([&] { return !indexed(r->id); }, 60000));
        for (int i = 0; i < 6; i++) {
            std::string active =
                "RES: ReservationStartQueue::process: the state of Reservation "
                "s0.2.r." +
                std::to_string(i) + " has been changed to ACTIVE\n";
            // The text ends in the occurrence number, so each of the six is looked for by itself,
            // cancelled ones included.
            bool expected = std::find(c.run.begin(), c.run.end(), i) != c.run.end();
            EXPECT_EQ(log.contains(active), expected) << "occurrence " << i;
        }
        EXPECT_TRUE(log.contains(
            "RES: cmReservation::addMachine: m2 has been added to reserved_nodes of reservation "
            "s0.2.r.1.\n"));
        EXPECT_FALSE(log.contains(
            "RES: cmReservation::addMachine: m0 has been added to reserved_nodes of reservation "
            "s0.2.r.1.\n"));
        // The series object itself ends in COMPLETE, not just its last occurrence, also after the
        // partial cancel.
        EXPECT_EQ(r->state, Reservation::COMPLETE);
        // The series may leave the index before the last of its queue
        // entries has gone: every queue empties, in bounded time.
        EXPECT_TRUE(mztest::wait_for([&] { return queues_empty(); }, 60000));
        // Counted once, given back once, whatever came between.
        EXPECT_EQ(user->cur_total_reservations, user_before);
        EXPECT_EQ(cmReservation::cur_total_reservations, base_total);
        EXPECT_EQ(m(0)->reservation_path.count(), 0);
        // m2 was linked only for occurrence 1 and must be given back just like the series' own
        // machine.
        EXPECT_EQ(m(2)->reservation_path.count(), 0);
        made.clear();
        r->rel_ref("test");
    }
}

// The setup check mails administrators and owner once, with one line per
// host that is not ready.
TEST_F(ReservationCoreTest, SetupCheckMailsWhatIsNotReady) {
    struct Case {
        const char *name;
        const char *host;
        const char *startd_state;
        int configured;
        bool nonpreemptable_step;
        const char *line;  // null: no mail
    };
    // Each row spoils one thing about the only reserved host, so the mail must carry exactly the
    // line for it. The name nosuch is never registered, so it stays a name without a machine.
    const std::vector<Case> cases = {
        {"ready", "m0", "Idle", 1, false, nullptr},
        {"unknown name", "nosuch", "Idle", 1, false,
         "   nosuch:\t2544-802 This machine is not in the Central Manager's machine list."},
        {"startd down", "m0", "Down", 1, false, "   m0:\t2544-803 Startd is not running."},
        {"startd not configured", "m0", "Idle", 0, false,
         "   m0:\t2544-803 Startd is not running."},
        {"flush", "m0", "Flush", 1, false, "   m0:\t2544-805 Startd is in flush state."},
        {"drained", "m0", "Drain", 1, false,
         "   m0:\t2544-806 Startd is in draining or drained state."},
        {"suspended", "m0", "Suspend", 1, false, "   m0:\t2544-807 Startd is in suspend state."},
        {"nonpreemptable step", "m0", "Busy", 1, true,
         "   m0:\t2544-804 One or more nonpreemptable steps are running."},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the rows the ids s0.10.r to s0.17.r, so a mail found can belong to one row only.
        std::string id = "s0." + std::to_string(10 + n++) + ".r";
        m(0)->startd_state = c.startd_state;
        m(0)->startd_configured = c.configured;
        cmStep *s = nullptr;
        // The window runs from 100 to 200 seconds ahead, and nothing here is queued, so the check
        // runs only when it is called below.
        cmReservation *r = reservation(id.c_str(), {c.host}, now() + 100, 10, 100);
        if (c.nonpreemptable_step) {
            s = make_step({0}, Step::RUNNING, 1000);
            s->preemptable = 0;
            // The step is expected to end 1000 seconds ahead, past the start of the window at 100,
            // so it would still hold the machine.
            s->_expected_end_time = static_cast<int>(now() + 1000);
            m(0)->running_steps.enqueue(s, nullptr);
        }
        // Mails pile up over the rows, so the new one is found by comparing the directory before
        // and after the call.
        std::vector<std::string> before = mails();
        r->setupReservation();
        std::vector<std::string> after = mails();
        if (c.line == nullptr) {
            EXPECT_EQ(after.size(), before.size());
        } else {
            ASSERT_EQ(after.size(), before.size() + 1);
            std::string mail;
            for (const std::string &a : after)
                if (std::find(before.begin(), before.end(), a) == before.end()) mail = a;
            EXPECT_NE(mail.find("To: root, ann"), std::string::npos) << mail;
            EXPECT_NE(mail.find(": 2544-800 Action Required for Reservation " + id),
                      std::string::npos)
                << mail;
            EXPECT_NE(mail.find("Reservation \"" + id + "\" (owner=ann)"), std::string::npos)
                << mail;
            EXPECT_NE(mail.find("The following machines are not available:"), std::string::npos);
            EXPECT_NE(mail.find(std::string(c.line) + "\n"), std::string::npos) << mail;
            if (c.nonpreemptable_step) {
                // The blocking step is named in a section of its own, beside the line for its
                // machine; the other rows must not have that section.
                EXPECT_NE(mail.find("2544-813 The following nonpreemptable steps are running:\n\n" +
                                    std::string(s->id().data()) + "\n"),
                          std::string::npos)
                    << mail;
            } else {
                EXPECT_EQ(mail.find("2544-813"), std::string::npos) << mail;
            }
        }
        // m0 serves the next rows too, so the step and the reservation are taken off it again.
        if (s != nullptr) m(0)->running_steps.dequeue(s);
        r->removeAllMachines();
    }
    m(0)->startd_state = "Idle";
    m(0)->startd_configured = 1;
}

// A reservation restored in SETUP with SHARED set loses the mode and mails.
TEST_F(ReservationCoreTest, RestoredModeResetSendsTheModeMail) {
    cmReservation *r = reservation("s0.30.r", {"m1"}, now() + 1000, 10, 100);
    // State and mode are written directly, to stand for what a restart would bring back.
    r->state = Reservation::SETUP;
    r->mode = Reservation::SHARED;
    LogCapture log(D_ALWAYS | D_RESERVATION);
    {
        MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
        // The true marks a restore, and the result tells that the mode was reset.
        EXPECT_TRUE(enqueue_reservation(r, true));
    }
    // 0 is the value the mail calls DEFAULT.
    EXPECT_EQ(r->mode, 0);
    std::vector<std::string> got = mails();
    // The mail directory is new for each test, so the total can be compared and not just the
    // increase.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(": 2544-808 Mode Reset For Reservation s0.30.r"), std::string::npos);
    EXPECT_NE(got[0].find("with mode SHARED after a Central Manager restart."), std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find("The reservation's mode has been set to DEFAULT."), std::string::npos);
    // Restored in SETUP, the reservation waits on the start queue for a time 1000 seconds ahead,
    // so it is taken off by hand.
    negotiator->reservation_queues->start.dequeueReservation(r);
    // A copy serves as the key, so it does not depend on the reservation while the index lets that
    // go.
    string id = r->id;
    negotiator->global_reservation_path.dequeue(&id);
    r->removeAllMachines();
}

// Machines: names, tree, bit set and the machine's own tree stay in step.
TEST_F(ReservationCoreTest, MachineOperationsKeepNamesTreeAndBitsInStep) {
    // m0 is registered and linked at once. The name "later" has no machine yet: it counts among
    // the names but sets no bit and enters no tree.
    cmReservation *r = reservation("s0.40.r", {"m0", "later"}, now() + 1000, 10, 100);
    EXPECT_EQ(r->reserved_nodes.size(), 2);
    EXPECT_TRUE(r->holdsMachineIndex(0));
    EXPECT_EQ(m(0)->reservation_path.count(), 1);
    // Adding a machine that is already held changes neither the names nor the tree.
    r->addMachine(m(0));
    EXPECT_EQ(r->reserved_nodes.size(), 2);
    EXPECT_EQ(r->machines.count(), 1);

    // A name given before its machine is known is linked when it reports.
    auto later = std::make_unique<cmMachine>(string("later"));
    // Index 7 lies beyond the three machines known so far, so the bit set must cope with an index
    // it has not held before.
    later->machine_index = 7;
    Machine::add_machine(later.get());
    {
        MZ_WRITE_HOLD(hold, negotiator->global_reservation_path.lock,
                      "global_reservation_path.lock");
        // do_enqueue is called with the index lock already held, as the hold above shows; other
        // tests use enqueue without taking it.
        negotiator->global_reservation_path.do_enqueue(r, &r->id);
    }
    // The new machine finds the reservation through the global index, which is why the reservation
    // had to be entered first. The name was there already, so the count of names stays 2.
    later->linkNamedReservations();
    EXPECT_TRUE(r->holdsMachineIndex(7));
    EXPECT_EQ(r->reserved_nodes.size(), 2);
    EXPECT_EQ(later->reservation_path.count(), 1);

    // An occurrence object never enters a machine's tree.
    cmReservation *occ = reservation("s0.40.r.0", {}, now() + 1000, 10, 100);
    occ->is_occurrence = 1;
    // The occurrence records the machine on its own side, bit included, while the machine's tree
    // stays empty.
    occ->addMachine(m(1));
    EXPECT_TRUE(occ->holdsMachineIndex(1));
    EXPECT_EQ(m(1)->reservation_path.count(), 0);
    occ->removeMachine(m(1), 0);
    EXPECT_EQ(occ->reserved_nodes.size(), 0);

    // Remove-all keeps the names; replace ends with the new machines only.
    r->removeAllMachines();
    EXPECT_EQ(r->reserved_nodes.size(), 2);
    EXPECT_EQ(r->machines.count(), 0);
    EXPECT_FALSE(r->holdsMachineIndex(0));
    EXPECT_EQ(later->reservation_path.count(), 0);
    SimpleVector<cmMachine *> fresh(0, 5);
    fresh.insert(m(2));
    // Unlike the removal of all machines, this also drops the old names: m0 and "later" go and m2
    // alone is left.
    r->replaceMachines(&fresh);
    ASSERT_EQ(r->reserved_nodes.size(), 1);
    EXPECT_EQ(r->reserved_nodes[0], string("m2"));
    EXPECT_TRUE(r->holdsMachineIndex(2));
    r->removeMachine(m(2), 0);
    EXPECT_EQ(r->reserved_nodes.size(), 0);
    EXPECT_EQ(m(2)->reservation_path.count(), 0);

    string id = r->id;
    negotiator->global_reservation_path.dequeue(&id);
    // The machine belongs to this test, so it leaves the registry before its pointer destroys it
    // at the end of the scope.
    Machine::remove_machine(later.get());
}

// A state outside 0 to 5 is logged and changes nothing else.
TEST_F(ReservationCoreTest, UnknownStateIsLoggedAndDoesNothing) {
    cmReservation *r = reservation("s0.50.r", {"m0"}, now() + 1000, 10, 100);
    r->initializeCM(user.get(), group.get());
    const int total = cmReservation::cur_total_reservations;
    LogCapture log(D_ALWAYS);
    // 9 is no state. Neither the counts nor the machine's reserved amount may move.
    r->setReservationStatus(9);
    EXPECT_TRUE(log.contains(std::string(STATE_SIG) + ": unknown state (9).\n"));
    EXPECT_EQ(cmReservation::cur_total_reservations, total);
    EXPECT_EQ(m(0)->reservation_use.getReal(), 0);
    r->setReservationStatus(Reservation::COMPLETE);
    // The second COMPLETE must not give the counts back again, so the total falls by one and not
    // by two.
    r->setReservationStatus(Reservation::COMPLETE);
    EXPECT_EQ(cmReservation::cur_total_reservations, total - 1);
    r->removeAllMachines();
}

// Steps about to run into a reservation's window on its machines (starting:
// the collection preempts them once they have started): preempted by the
// configured method with the reservation as preemptor, or reported.
TEST_F(ReservationCoreTest, InvadingStepsArePreemptedOrReported) {
    struct Case {
        const char *name;
        bool preemption;
        int method;
        int preemptable;
        int suspendable;
        // Listed: the step's id is in the returned text. Preempted: it has an entry in the
        // collection. No row has both, and some have neither.
        bool listed;
        bool preempted;
    };
    // With the switch off, nothing is reported, not even a nonpreemptable step. Method 0 suspends,
    // so a step that cannot be suspended is left alone without being listed; method 1 does not ask
    // whether it can be suspended.
    const std::vector<Case> cases = {
        {"switch off", false, 1, 0, 1, false, false},
        {"switch off, preemptable", false, 1, 1, 1, false, false},
        {"nonpreemptable", true, 1, 0, 1, true, false},
        {"suspend, not suspendable", true, 0, 1, 0, false, false},
        {"suspend, suspendable", true, 0, 1, 1, false, true},
        {"vacate", true, 1, 1, 0, false, true},
        {"remove", true, 2, 1, 1, false, true},
    };
    cmReservation *r = reservation("s0.60.r", {"m0"}, now() + 100, 10, 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written straight into the static settings; TearDown puts the saved ones back.
        cmReservation::settings.preemption = c.preemption;
        cmReservation::settings.preempt_method = c.method;
        cmStep *s = make_step({0}, Step::STARTING, 1000);
        // The window runs from 100 to 200 seconds ahead. A step on m0 that ends at 1000 runs
        // through all of it.
        s->_expected_end_time = static_cast<int>(now() + 1000);
        s->preemptable = c.preemptable;
        s->suspendable = static_cast<unsigned char>(c.suspendable);
        // A step elsewhere is never touched.
        cmStep *away = make_step({1}, Step::STARTING, 1000);
        away->_expected_end_time = static_cast<int>(now() + 1000);
        LogCapture log(D_ALWAYS | D_RESERVATION);
        string got = r->preemptInvadingSteps();
        const std::string sid = s->id().data();
        EXPECT_EQ(std::string(got.data()), c.listed ? sid + "\n" : "");
        EXPECT_EQ(log.contains("RES: Nonpreemptable step " + sid +
                               " overlaps with reservation s0.60.r.\n"),
                  c.listed);
        EXPECT_EQ(log.contains("RES: Step " + sid + " in state Starting will be preempted.\n"),
                  c.preempted);
        // The reservation's id stands as the preemptor, in the place where a preempting step would
        // be named.
        EXPECT_EQ(std::string(s->_preemptor.data()), c.preempted ? "s0.60.r" : "");
        // The step is still starting, so the preemption is only noted in the collection, together
        // with the method set at that time.
        PreemptPendingCMStepContainer *e = coll->findToBePreemptedStep(s);
        EXPECT_EQ(e != nullptr, c.preempted);
        if (e != nullptr) {
            EXPECT_EQ(e->method, c.method);
        }
        EXPECT_EQ(std::string(away->_preemptor.data()), "");
        // Already to be preempted: not looked at again.
        if (e != nullptr) {
            LogCapture again(D_ALWAYS | D_RESERVATION);
            r->preemptInvadingSteps();
            EXPECT_FALSE(
                again.contains("RES: Step " + sid + " in state Starting will be preempted.\n"));
            // The entry is destroyed under the collection's lock, which this fixture does not hold
            // between calls.
            mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
            coll->destroyPreemptPending(e);
            mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        }
        // Ended here, since a nonpreemptable step left starting on m0 would add its id to the list
        // of the next row.
        s->state_code = Step::COMPLETED;
        away->state_code = Step::COMPLETED;
    }
    r->removeAllMachines();
}

// The reserved status on the time axis: a WAITING window holds its machines
// only from its setup time; SETUP holds them now; the end and a cancel give
// them back; a second reservation takes a machine over when the first ends.
TEST_F(ReservationCoreTest, ReservedStatusFollowsTheWindowAndTheStates) {
    // NOW is the fixture's time axis origin, far in the past of the clock.
    cmReservation *r = reservation("s0.70.r", {"m1"}, NOW + 100, 10, 100);
    // The window is put on the axis from the global index, so the reservation has to be there
    // first.
    negotiator->global_reservation_path.enqueue(r, &r->id);
    hard->insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    ASSERT_EQ(negotiator->resource_list.size(), 1);
    ReservationAllocation *a = hard->reservation_in_resource_list(r, NOW + 100);
    ASSERT_NE(a, nullptr);
    VirtualSpaces *vs = virtual_spaces();
    // The space begins at the setup time, not at the start: 100 less a lead of 10 gives 90.
    ASSERT_EQ(vs->time(a->virtual_space_index), NOW + 90);
    // Asks whether the machine is unreserved over the spaces from one index to the other. The
    // keeper puts the shared range back on return, so one question does not change the next.
    auto clear_over = [&](cmMachine *mm, int from, int to) {
        VirtualRangeKeeper keep;
        vs->current_index = from;
        vs->last_index = to;
        return mm->reservation_use.testVirtual(1, 1);
    };
    // The space in which the hold begins. A range that ends one before it is clear, and a range
    // that includes it is not.
    const int w = a->virtual_space_index;
    EXPECT_TRUE(clear_over(m(1), 0, w - 1)) << "before its setup time";
    EXPECT_FALSE(clear_over(m(1), 0, w)) << "a long step would reach into the window";
    EXPECT_TRUE(clear_over(m(0), 0, w)) << "other machines are free";
    // The same window is not entered twice.
    hard->insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    EXPECT_EQ(negotiator->resource_list.size(), 1);

    // Held for real from SETUP on: the allocation and its space go.
    hard->change_reserved_machine_status(r, 1);
    EXPECT_EQ(negotiator->resource_list.size(), 0);
    EXPECT_EQ(m(1)->reservation_id, string("s0.70.r"));
    EXPECT_FALSE(clear_over(m(1), 0, 0)) << "reserved now";
    hard->change_reserved_machine_status(r, 0);
    EXPECT_TRUE(clear_over(m(1), 0, 0)) << "free after the end";

    // Pending takeover: x holds m1, y asks for it, x ends, y keeps it.
    cmReservation *x = reservation("s0.71.r", {"m1"}, NOW + 100, 10, 100);
    cmReservation *y = reservation("s0.72.r", {"m1"}, NOW + 200, 10, 100);
    hard->change_reserved_machine_status(x, 1);
    // y asks while x still holds m1. The machine names y at once, and reserved_flag 1 marks that x
    // has yet to let go.
    hard->change_reserved_machine_status(y, 1);
    EXPECT_EQ(m(1)->reservation_id, string("s0.72.r"));
    EXPECT_EQ(m(1)->reserved_flag, 1);
    EXPECT_FALSE(clear_over(m(1), 0, 0));
    // The end of x clears the flag without freeing the machine, because the hold passes to y. Only
    // the end of y frees it and empties the id.
    hard->change_reserved_machine_status(x, 0);
    EXPECT_EQ(m(1)->reserved_flag, 0);
    EXPECT_EQ(m(1)->reservation_id, string("s0.72.r"));
    EXPECT_FALSE(clear_over(m(1), 0, 0)) << "still reserved, now for y";
    hard->change_reserved_machine_status(y, 0);
    EXPECT_TRUE(clear_over(m(1), 0, 0));
    EXPECT_EQ(m(1)->reservation_id, string(""));

    // A cancel inside the window frees at once.
    cmReservation *z = reservation("s0.73.r", {"m2"}, now() - 5, 10, 100);
    hard->change_reserved_machine_status(z, 1);
    EXPECT_FALSE(clear_over(m(2), 0, 0));
    hard->cancel_reservation(z);
    EXPECT_TRUE(clear_over(m(2), 0, 0));

    string id = r->id;
    negotiator->global_reservation_path.dequeue(&id);
    for (cmReservation *h : {r, x, y, z}) h->removeAllMachines();
}

// A series restored from its schedd: its current occurrence stands unless it
// was cancelled; then the next one that is not is prepared, unless that
// would start after the expiration.
TEST_F(ReservationCoreTest, RestoredSeriesPassesOverCancelledOccurrences) {
    struct Case {
        const char *name;
        std::vector<int> cancelled;
        int expiration_before;  // -1 none; else expires just before this occurrence
        const char *queued;     // id of the occurrence on the setup queue; null: none
    };
    // The current occurrence is 2. With 2 and 3 cancelled the next is 4, and an expiration one
    // second before the start of 4 leaves none.
    const std::vector<Case> cases = {
        {"current stands", {}, -1, "s0.80.r.2"},
        {"cancelled current", {2, 3}, -1, "s0.80.r.4"},
        {"nothing before the expiration", {2, 3}, 4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t first = now() + 1000;
        cmReservation *r = reservation("s0.80.r", {"m0"}, first, 0, 10);
        r->reservation_type = Reservation::RECURRING;
        r->schedule = std::make_unique<RecurringSchedule>();
        // The starts lie 100 seconds apart and begin 1000 seconds ahead, so no timed queue acts
        // while the test looks.
        for (int i = 0; i < 6; i++) r->schedule->starts.push_back(first + 100 * i);
        for (int n : c.cancelled) r->canceled_occurrences.insert(n);
        if (c.expiration_before >= 0) r->expiration = first + 100 * c.expiration_before - 1;
        cmReservation *occ = new cmReservation;
        occ->id = "s0.80.r.2";
        occ->is_occurrence = 1;
        occ->occurrence_id = 2;
        occ->start_time = first + 200;
        // The series holds the occurrence from here on; the test takes no reference on it and does
        // not list it for TearDown.
        r->setFirstOccurrence(occ);
        LogCapture log(D_ALWAYS | D_RESERVATION);
        bool reset;
        {
            MZ_WRITE_HOLD(hold, negotiator->update_queues_lock, "Update Queues");
            // The result tells of a reset mode, not of success, so it is false here even in the
            // row where the restore fails.
            reset = enqueue_reservation(r, true);
        }
        EXPECT_FALSE(reset);
        ReservationQueues *q = negotiator->reservation_queues;
        cmReservation *cur = r->currentOccurrence();
        // Without an occurrence left to prepare, the failure is logged and the series neither
        // stays in the index nor leaves an entry on the setup queue.
        if (c.queued == nullptr) {
            EXPECT_TRUE(log.contains(
                "RES:bool enqueue_reservation(cmReservation*, bool): Error in create Reservation "
                "s0.80.r first occurrence.\n"));
            EXPECT_FALSE(indexed(r->id));
            EXPECT_EQ(q->setup.count(), 0);
        } else {
            ASSERT_NE(cur, nullptr);
            EXPECT_EQ(cur->id, string(c.queued));
            EXPECT_TRUE(q->setup.holds(cur));
            int n = -1;
            cut_occurrence_id(cur->id, n);
            // The number comes out of the id, so id and start are checked against each other:
            // s0.80.r.4 must start at first + 400.
            EXPECT_EQ(cur->start_time, first + 100 * n);
            EXPECT_TRUE(indexed(r->id));
            // The next row uses the same id again, so both the queue and the index must be empty
            // of it.
            q->setup.dequeueReservation(cur);
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
        }
        if (cur != nullptr) cur->removeAllMachines();
        r->removeAllMachines();
    }
}

// What is on the time axis already is looked up by reservation and start:
// two windows with one start are told apart, a window past the first range
// comes in with the second, and one taken off comes back alone.
TEST_F(ReservationCoreTest, TheAxisTakesEachWindowOnceByReservationAndStart) {
    // The first two share a start and differ by reservation alone; the third starts at 300,
    // outside the first range of 200.
    std::vector<cmReservation *> rs = {reservation("s0.92.r", {"m0"}, NOW + 100, 0, 50),
                                       reservation("s0.93.r", {"m1"}, NOW + 100, 0, 50),
                                       reservation("s0.94.r", {"m2"}, NOW + 300, 0, 50)};
    for (cmReservation *r : rs) negotiator->global_reservation_path.enqueue(r, &r->id);
    // Walks the reservations in the test's order, not the list's, so the result does not depend on
    // where an allocation was inserted. A window entered twice would show up twice.
    auto on_axis = [&] {
        std::vector<std::string> out;
        for (cmReservation *r : rs)
            for (int i = 0; i < negotiator->resource_list.size(); i++)
                if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i]))
                    if (a->reservation == r)
                        out.push_back(std::string(r->id.data()) + "@" +
                                      std::to_string(a->getStartTime() - NOW));
        return out;
    };
    // The range ends at 200, so the window at 300 is not taken yet.
    hard->insert_reservation_virtual_space(NOW, NOW + 200, nullptr, -1, 0);
    EXPECT_EQ(on_axis(), (std::vector<std::string>{"s0.92.r@100", "s0.93.r@100"}));
    // The wider range covers the first two windows again; they must be recognised and only the
    // third added.
    hard->insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    const std::vector<std::string> all = {"s0.92.r@100", "s0.93.r@100", "s0.94.r@300"};
    EXPECT_EQ(on_axis(), all);
    std::vector<ReservationAllocation *> removed;
    cmReservation *holder = nullptr;
    hard->removeReservationVirtualSpace(rs[1], -1, removed, holder);
    // The removed allocations are handed to the caller, which either deletes them, as here, or
    // puts them back with addReservationVirtualSpace.
    for (ReservationAllocation *a : removed) delete a;
    EXPECT_EQ(on_axis(), (std::vector<std::string>{"s0.92.r@100", "s0.94.r@300"}));
    hard->insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    EXPECT_EQ(on_axis(), all);
    // The axis is cleared while the reservations still exist, as its allocations point to them.
    hard->clearReservationVirtualSpace();
    for (cmReservation *r : rs) {
        string id = r->id;
        negotiator->global_reservation_path.dequeue(&id);
        r->removeAllMachines();
    }
}

// A step that may run in a reservation gets its resources for its
// placement and gives them back.
TEST_F(ReservationCoreTest, ABoundStepGetsTheReservedSpaceForItsPlacement) {
    cmReservation *r = reservation("s0.90.r", {"m1"}, NOW + 100, 10, 100);
    negotiator->global_reservation_path.enqueue(r, &r->id);
    hard->insert_reservation_virtual_space(NOW, NOW + 1000, nullptr, -1, 0);
    ReservationAllocation *a = hard->reservation_in_resource_list(r, NOW + 100);
    ASSERT_NE(a, nullptr);
    VirtualSpaces *vs = virtual_spaces();
    // Looks over the whole axis, from the first space to the last, so a hold anywhere on it makes
    // the answer false.
    auto clear_to_end = [&] {
        VirtualRangeKeeper keep;
        vs->current_index = 0;
        vs->last_index = vs->count - 1;
        return m(1)->reservation_use.testVirtual(1, 1);
    };
    EXPECT_FALSE(clear_to_end());
    std::vector<ReservationAllocation *> removed;
    // Starts as a real pointer, so the null expected below must have been set by the call.
    cmReservation *holder = r;
    hard->removeReservationVirtualSpace(r, -1, removed, holder);
    EXPECT_EQ(holder, nullptr) << "a WAITING reservation holds nothing for real";
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(negotiator->resource_list.size(), 0);
    EXPECT_TRUE(clear_to_end());
    // Puts the same allocations back after the placement; the test does not delete them, since the
    // list holds them again.
    hard->addReservationVirtualSpace(removed, false);
    EXPECT_EQ(negotiator->resource_list.size(), 1);
    EXPECT_FALSE(clear_to_end());

    // An ACTIVE one gives its real hold and is left out of the counting.
    cmReservation *act = reservation("s0.91.r", {"m2"}, now() - 5, 0, 100);
    // ACTIVE with its machine really held, so there is nothing planned on the axis to remove and
    // the hold itself has to be lent.
    act->state = Reservation::ACTIVE;
    hard->change_reserved_machine_status(act, 1);
    std::vector<ReservationAllocation *> none;
    hard->removeReservationVirtualSpace(act, -1, none, holder);
    // The holder names the reservation whose real hold was given. Its include_first_occurrence
    // goes to 0, which leaves the current occurrence out of the counting.
    EXPECT_EQ(holder, act);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(act->include_first_occurrence, 0);
    hard->change_reserved_machine_status(act, 0);

    // What a make or change selection does when it is done.
    hard->clearReservationVirtualSpace();
    EXPECT_EQ(negotiator->resource_list.size(), 0);
    string id = r->id;
    negotiator->global_reservation_path.dequeue(&id);
    for (cmReservation *h : {r, act}) h->removeAllMachines();
}

// At a cycle's start the allocations kept across cycles (an occurrence's
// alternate resources) are planned again, or set aside for the change
// request that selects for their reservation; the others go.
TEST_F(ReservationCoreTest, KeptAllocationsArePlannedAgainOrSetAside) {
    cmReservation *r = reservation("s0.95.r", {"m1"}, NOW + 100, 10, 100);
    ReservationAllocation *kept = new ReservationAllocation(r, NOW + 100);
    // Marks the allocation to be kept across cycles; the one for 300 inserted below lacks the mark
    // and must be gone after the first call.
    kept->keep = 1;
    // m2 stands in for the reservation's own m1, so the checks can tell which machines are
    // planned.
    kept->addMachine(m(2));
    negotiator->resource_list.insert(new ReservationAllocation(r, NOW + 300));
    negotiator->resource_list.insert(kept);
    // Null names no reservation under change, so the kept allocation is planned again.
    hard->recover_alt_resource_reservation_occurrence(nullptr);
    ASSERT_EQ(negotiator->resource_list.size(), 1);
    EXPECT_EQ(negotiator->resource_list[0], kept);
    VirtualSpaces *vs = virtual_spaces();
    // Planned at its setup time, 100 less the lead of 10.
    EXPECT_EQ(vs->time(kept->virtual_space_index), NOW + 90);
    {
        VirtualRangeKeeper keep;
        vs->current_index = 0;
        vs->last_index = vs->count - 1;
        EXPECT_FALSE(m(2)->reservation_use.testVirtual(1, 1)) << "the alternate machine is held";
        // The reservation's own machine stays free, as the allocation holds only the alternate.
        EXPECT_TRUE(m(1)->reservation_use.testVirtual(1, 1));
    }
    string id = r->id;
    // Naming the reservation moves its kept allocation to the change list, so its machines are not
    // held against the selection made for that same reservation.
    hard->recover_alt_resource_reservation_occurrence(&id);
    EXPECT_EQ(negotiator->resource_list.size(), 0);
    ASSERT_EQ(negotiator->change_resource_list.size(), 1);
    EXPECT_EQ(hard->reservation_in_change_resource_list(r, NOW + 100), kept);
    // The list forgets the allocation before the test, which made it, deletes it.
    negotiator->change_resource_list.clear();
    delete kept;
    r->removeAllMachines();
}

}  // namespace
