// Changing a reservation's machines in the negotiator, on three machines:
// which ones a removal by name or by count takes (never one that runs a
// step bound to the reservation), which one an addition picks, that a
// refused change leaves every machine as it was, and that a kind without a
// selection leaves them alone.
#include "cm/reservations/ChangeReservation.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/ReservationAllocation.h"
#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/ReservationTestCluster.h"
#include "coremz/model/Machine.h"
#include "coremz/model/StepVars.h"
#include "testing/LogCapture.h"

namespace {

class ChangeReservationTest : public ReservationTestCluster {
  public:
    // ann's reservation of the hosts, an hour ahead for half an hour.
    cmReservation *reserve(std::vector<const char *> hosts) {
        MakeReservationValues v = request();
        v.start_time = now + 3600;
        v.duration = 1800;
        v.data_type = RESERVATION_BY_HOSTLIST;
        for (const char *h : hosts) v.node_list.push_back(string(h));
        cmReservation *r = nullptr;
        EXPECT_EQ(0, make(v, &r));
        return r;
    }

    // A running step on machine i; bound to r when r is given.
    void running(int i, cmReservation *r) {
        cmStep *s = make_step({i}, Step::RUNNING, 100, false);
        s->_expected_end_time = static_cast<int>(now + 20000);
        if (r != nullptr) s->reservation_id = r->id;
        m(i)->running_steps.enqueue(s, nullptr);
        on_machine.push_back(s);
    }

    // The machines whose own reservation lists hold r.
    std::vector<std::string> holding(cmReservation *r) {
        std::vector<std::string> out;
        for (int i = 0; i < 3; i++)
            if (r->holdsMachineIndex(i)) out.push_back(m(i)->name().data());
        return out;
    }

    cmReservation *bound_to = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(ChangeReservationTest, HostsRunningBoundStepsAreNeverRemoved) {
    cmReservation *r = reserve({"m0", "m1", "m2"});
    ASSERT_NE(nullptr, r);
    running(2, r);
    running(0, nullptr);  // not bound: no obstacle to a removal
    struct Case {
        const char *what;
        int kind;
        Names hosts;
        int count;
        int rc;
        Names left;
    } cases[] = {
        {"the host of the bound step", RESERVATION_DEL_HOSTS, {"m2"}, 0, -19, {"m0", "m1", "m2"}},
        {"two hosts, the second runs the bound step",
         RESERVATION_DEL_HOSTS,
         {"m0", "m2"},
         0,
         -19,
         {"m0", "m1", "m2"}},
        {"one node less: the last one without a bound step",
         RESERVATION_ADD_NUM_NODE,
         {},
         -1,
         0,
         {"m0", "m2"}},
        {"one node less again: the bound one stays", RESERVATION_ADD_NUM_NODE, {}, -1, 0, {"m2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int updates = r->update_count;
        EXPECT_EQ(c.rc, change(r, [&](MzChangeReservationParms &p) {
                      p.node_kind = c.kind;
                      p.number_of_nodes = c.count;
                      for (const std::string &h : c.hosts) p.node_list.insert(string(h.c_str()));
                  }));
        EXPECT_EQ(c.left, reserved(r));
        EXPECT_EQ(c.left, holding(r));
        EXPECT_EQ(updates + (c.rc == 0 ? 1 : 0), r->update_count);
    }
}

TEST_F(ChangeReservationTest, ACountDecreaseWithTooFewFreeMachinesRemovesNothing) {
    cmReservation *r = reserve({"m0", "m1", "m2"});
    ASSERT_NE(nullptr, r);
    running(1, r);
    running(2, r);
    EXPECT_EQ(-19, change(r, [](MzChangeReservationParms &p) {
        p.node_kind = RESERVATION_ADD_NUM_NODE;
        p.number_of_nodes = -2;
    }));
    EXPECT_EQ((Names{"m0", "m1", "m2"}), reserved(r));
    EXPECT_EQ(0, r->update_count);
}

TEST_F(ChangeReservationTest, AddedNodesAreNeverTheReservationsOwn) {
    cmReservation *r = reserve({"m0", "m1"});
    ASSERT_NE(nullptr, r);
    auto one_more = [](MzChangeReservationParms &p) {
        p.node_kind = RESERVATION_ADD_NUM_NODE;
        p.number_of_nodes = 1;
    };
    EXPECT_EQ(0, change(r, one_more));
    EXPECT_EQ((Names{"m0", "m1", "m2"}), reserved(r));
    EXPECT_EQ(-13, change(r, one_more));
    EXPECT_EQ((Names{"m0", "m1", "m2"}), holding(r));
}

TEST_F(ChangeReservationTest, AMachineBusyInTheNewWindowKeepsTheReservationWhereItWas) {
    cmReservation *r = reserve({"m0", "m1"});
    ASSERT_NE(nullptr, r);
    running(1, nullptr);  // until long after the reservation
    const int64_t start = r->start_time;
    EXPECT_EQ(-13, change(r, [](MzChangeReservationParms &p) {
        p.start_kind = 1;
        p.start_time = 1800;
    }));
    EXPECT_EQ(start, r->start_time);
    EXPECT_EQ((Names{"m0", "m1"}), holding(r));
    EXPECT_TRUE(negotiator->reservation_queues->setup.holds(r));
    // A change of users selects nothing and is not held up by the machine.
    EXPECT_EQ(0, change(r, [](MzChangeReservationParms &p) {
                  p.user_list_kind = RESERVATION_ADD_USERS;
                  p.user_list.insert(string("bob"));
              }));
    EXPECT_EQ(1, r->users.size());
}

TEST_F(ChangeReservationTest, AMovedReservationKeepsItsMachinesAndItsPlaceInTheSetupQueue) {
    cmReservation *r = reserve({"m0", "m1"});
    ASSERT_NE(nullptr, r);
    const int64_t start = r->start_time;
    EXPECT_EQ(0, change(r, [](MzChangeReservationParms &p) {
                  p.start_kind = 1;
                  p.start_time = 7200;
              }));
    EXPECT_EQ(start + 7200, r->start_time);
    EXPECT_EQ((Names{"m0", "m1"}), holding(r));
    EXPECT_TRUE(negotiator->reservation_queues->setup.holds(r));
    EXPECT_EQ(1, r->update_count);
    EXPECT_EQ(string("ann"), r->last_modified_by);
}

// A node kind no selection exists for is counted and dropped: the machines
// stay (they are never replaced by an empty set).
TEST_F(ChangeReservationTest, ANodeKindWithoutASelectionLeavesTheMachines) {
    cmReservation *r = reserve({"m0", "m1"});
    ASSERT_NE(nullptr, r);
    for (int kind : {12, 30}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(0, change(r, [&](MzChangeReservationParms &p) {
                      p.node_kind = kind;
                      p.start_kind = 1;
                      p.start_time = 600;
                  }));
        EXPECT_EQ((Names{"m0", "m1"}), reserved(r));
        EXPECT_EQ((Names{"m0", "m1"}), holding(r));
    }
}

// Once a reservation has begun its start stays and its machines may only
// grow or lose named hosts; a shared one keeps its shared mode; an ended
// one changes no more.
TEST_F(ChangeReservationTest, WhatAReservationUnderWayStillTakes) {
    cmReservation *r = reserve({"m0", "m1"});
    ASSERT_NE(nullptr, r);
    struct Case {
        const char *what;
        int state;
        std::function<void(MzChangeReservationParms &)> fill;
        int rc;
        Names after = {};  // for an accepted change
    };
    const std::vector<Case> cases = {
        {"a start change when active", Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.start_kind = 1;
             p.start_time = 600;
         },
         -21},
        {"a node count decrease when set up", Reservation::SETUP,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_ADD_NUM_NODE;
             p.number_of_nodes = -1;
         },
         -21},
        {"a new host list when active", Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_CHANGE_BY_HOSTLIST;
             p.node_list.insert(string("m2"));
         },
         -21},
        {"the shared mode when shared", Reservation::ACTIVE_SHARED,
         [](MzChangeReservationParms &p) { p.shared_mode = 0; }, -21},
        {"users of a cancelled one", Reservation::CANCEL,
         [](MzChangeReservationParms &p) {
             p.user_list_kind = RESERVATION_USERLIST;
             p.user_list.insert(string("bob"));
         },
         -21},
        {"a named host removed when active",
         Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_DEL_HOSTS;
             p.node_list.insert(string("m1"));
         },
         0,
         {"m0"}},
        {"a node more when active",
         Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_ADD_NUM_NODE;
             p.number_of_nodes = 1;
         },
         0,
         {"m0", "m1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r->state = c.state;
        const Names before = reserved(r);
        const int64_t start = r->start_time;
        const int updates = r->update_count;
        EXPECT_EQ(c.rc, change(r, c.fill));
        EXPECT_EQ(start, r->start_time);
        if (c.rc != 0) {
            EXPECT_EQ(before, reserved(r));
            EXPECT_EQ(updates, r->update_count);
        } else {
            EXPECT_EQ(c.after, reserved(r));
            EXPECT_EQ(c.after, holding(r));
            EXPECT_EQ(updates + 1, r->update_count);
        }
    }
    r->state = Reservation::WAITING;
}

TEST_F(ChangeReservationTest, JobStepChangesAreRefusedByOwnerKindAndState) {
    cmReservation *r = reserve({"m0"});
    ASSERT_NE(nullptr, r);
    struct Case {
        const char *what;
        bool administrator;
        int binding;
        std::function<void(cmStep *)> change;
        int rc;
    };
    const std::vector<Case> cases = {
        {"not the owner", false, 0, [](cmStep *) {}, -19},
        {"coscheduled", true, 0,
         [](cmStep *s) { s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE; }, -32},
        {"scale-across", true, 0,
         [](cmStep *s) { s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS; }, -41},
        {"recurring job, soft binding", true, Reservation::BIND_SOFT,
         [](cmStep *s) { s->recurring = 1; }, -40},
        {"no longer idle", true, 0, [](cmStep *s) { s->state_code = Step::RUNNING; }, -16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({}, Step::IDLE, 100);
        c.change(s);
        EXPECT_EQ(c.rc, change(
                            r,
                            [&](MzChangeReservationParms &p) {
                                p.node_kind = RESERVATION_CHANGE_BY_JOBSTEP;
                                p.job_step = s->id();
                                p.binding_method = c.binding;
                            },
                            c.administrator));
        EXPECT_EQ((Names{"m0"}), reserved(r));
        EXPECT_EQ(0, r->update_count);
    }
    EXPECT_EQ(-15, change(r, [](MzChangeReservationParms &p) {
        p.node_kind = RESERVATION_CHANGE_BY_JOBSTEP;
        p.job_step = "s0.99.0";
    }));
}

// A reservation under way holds its machines for real: a change gives them
// up for its selection (else its own machines would count as taken) and
// marks the machines it ends with reserved again, also when it is refused.
TEST_F(ChangeReservationTest, AReservationUnderWayGivesUpItsMachinesForTheSelection) {
    struct Case {
        const char *what;
        int state;
        std::function<void(MzChangeReservationParms &)> fill;
        int rc;
        Names after;
    };
    const std::vector<Case> cases = {
        {"a longer duration when active", Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.duration_kind = RESERVATION_DURATION;
             p.duration = 3600;
         },
         0, Names{"m0", "m1"}},
        {"a longer duration when set up", Reservation::SETUP,
         [](MzChangeReservationParms &p) {
             p.duration_kind = RESERVATION_ADD_DURATION;
             p.duration = 600;
         },
         0, Names{"m0", "m1"}},
        {"a host added when active", Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_ADD_HOSTS;
             p.node_list.insert(string("m2"));
         },
         0, Names{"m0", "m1", "m2"}},
        {"a host removed when active", Reservation::ACTIVE,
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_DEL_HOSTS;
             p.node_list.insert(string("m1"));
         },
         0, Names{"m0"}},
        {"a host of a bound step removed when active", Reservation::ACTIVE,
         [this](MzChangeReservationParms &p) {
             running(1, bound_to);
             p.node_kind = RESERVATION_DEL_HOSTS;
             p.node_list.insert(string("m1"));
         },
         -19, Names{"m0", "m1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *r = reserve({"m0", "m1"});
        ASSERT_NE(nullptr, r);
        bound_to = r;
        r->state = c.state;
        hard->change_reserved_machine_status(r, 1);
        ASSERT_EQ(r->id, m(0)->reservation_id);
        EXPECT_EQ(c.rc, change(r, c.fill));
        EXPECT_EQ(c.after, reserved(r));
        for (int i = 0; i < 3; i++) {
            const std::string name = m(i)->name().data();
            const bool held = std::find(c.after.begin(), c.after.end(), name) != c.after.end();
            EXPECT_EQ(held ? 1 : 0, m(i)->reservation_use.getReal()) << name;
            EXPECT_EQ(held ? r->id : string(), m(i)->reservation_id) << name;
        }
        EXPECT_EQ(1, r->include_first_occurrence);
        // Done with it: its machines are free for the next case.
        hard->change_reserved_machine_status(r, 0);
        for (auto &s : on_machine)
            for (int i = 0; i < 3; i++) m(i)->running_steps.dequeue(s);
        on_machine.clear();
        r->state = Reservation::CANCEL;
        r->removeAllMachines();
        string id = r->id;
        negotiator->global_reservation_path.dequeue(&id);
    }
}

// The scheduler's preparation for a change sets the reservation's kept
// allocations (those of its alternates) aside; they are back on the time
// axis after the change, whether it was applied or refused.
TEST_F(ChangeReservationTest, AllocationsSetAsideForTheSelectionGoBack) {
    cmReservation *r = reserve({"m0"});
    ASSERT_NE(nullptr, r);
    ReservationAllocation *kept = new ReservationAllocation(r, static_cast<long>(now + 7200));
    kept->keep = 1;
    kept->addMachine(m(1));
    std::vector<ReservationAllocation *> list{kept};
    hard->addReservationVirtualSpace(list, false);
    auto listed = [&] {
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            if (negotiator->resource_list[i] == kept) return true;
        return false;
    };
    ASSERT_TRUE(listed());
    struct Case {
        const char *what;
        std::function<void(MzChangeReservationParms &)> fill;
        int rc;
    };
    const std::vector<Case> cases = {
        {"refused",
         [](MzChangeReservationParms &p) {
             p.node_kind = RESERVATION_ADD_HOSTS;
             p.node_list.insert(string("nosuchhost"));
         },
         -11},
        {"applied",
         [](MzChangeReservationParms &p) {
             p.duration_kind = RESERVATION_ADD_DURATION;
             p.duration = 600;
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, change(r, c.fill));
        EXPECT_TRUE(listed());
        EXPECT_EQ(0, negotiator->change_resource_list.size());
    }
    hard->removeReservationAllocation(kept);
    delete kept;
}

// The time rules of a one-time change and of a series' change share their
// checks: each refusal answers its own code with its own line, for either
// kind, and an administrator is not held to the minimum advance.
TEST_F(ChangeReservationTest, TheTimeRulesRefuseWithTheirOwnCodeAndLine) {
    cmReservation *once = reserve({"m0"});
    ASSERT_NE(nullptr, once);
    MakeReservationValues v = request();
    v.duration = 1800;
    v.data_type = RESERVATION_BY_HOSTLIST;
    v.node_list.push_back(string("m2"));
    v.recurring = 1;
    v.recurrence = "0 * * * *";
    cmReservation *series = nullptr;
    ASSERT_EQ(0, make(v, &series));
    ASSERT_NE(nullptr, series);

    auto moved = [](int64_t by) {
        return [by](MzChangeReservationParms &p) {
            p.start_kind = 1;
            p.start_time = by;
        };
    };
    auto lasting = [](MzChangeReservationParms &p) {
        p.duration_kind = RESERVATION_DURATION;
        p.duration = 1200;
    };
    const int beyond = INT_MAX / 60;  // minutes of advance past the clock's range
    struct Case {
        const char *what;
        cmReservation *const *r;
        int advance_minutes;
        bool admin;
        std::function<void(MzChangeReservationParms &)> fill;
        int rc;
        const char *line;  // the refusal's line from its code on
    };
    const Case cases[] = {
        {"one-time, begins in the past", &once, 0, false, moved(-7200), -2,
         "RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past"},
        {"one-time, ends past the clock's range", &once, 0, false,
         [](MzChangeReservationParms &p) {
             p.start_kind = 0;
             p.start_time = INT_MAX - 100;
         },
         -18, "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = 2147483547, duration = 1800\n"},
        {"one-time, advance past the clock's range", &once, beyond, false, moved(60), -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = 35791394, "},
        {"series, advance past the clock's range", &series, beyond, false, lasting, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = 35791394, "},
        {"one-time, too close", &once, 120, false, moved(60), -2,
         "RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = 7200, RESERVATION_SETUP_TIME = "
         "60, "},
        {"series, too close", &series, 120, false, lasting, -2,
         "RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = 7200, RESERVATION_SETUP_TIME = "
         "60, "},
        {"series, too close for a user, not for an administrator", &series, 120, true, lasting, 0,
         nullptr},
        {"one-time, too close for a user, not for an administrator", &once, 120, true, moved(60), 0,
         nullptr},
    };
    const std::string check = "RES: ChangeReservationInboundTransaction::checkRequest: ";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation::settings.min_advance_time = c.advance_minutes;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(c.rc, change(*c.r, c.fill, c.admin));
        bool found = false;
        for (const std::string &l : log.lines())
            if (c.line != nullptr && l.rfind(check + c.line, 0) == 0) found = true;
        EXPECT_EQ(c.line != nullptr, found) << (c.line ? c.line : "");
    }
    cmReservation::settings.min_advance_time = 0;
}

}  // namespace
