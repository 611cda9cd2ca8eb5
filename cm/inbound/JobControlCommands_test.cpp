// The job-control requests on an in-process negotiator over a socket pair:
// the rules as tables (the priority clamp, the answer from the owner
// checks, the hold checks and flags), then each request as the listener
// runs it, with the answer, the steps' states and flags and the orders
// queued to the schedd. The requester is always the connection's identity.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cm/inbound/JobControlCommands.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/state/UserRec.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/wire/JobControlParms.h"
#include "testing/NegotiatorFixture.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// The result is clamped to 0..100 whatever the mode. Adjusting 50 by 200 gives 100 and by -60
// gives 0. The rows with the largest and smallest int require that the sum does not wrap: 50 plus
// 2147483647 must still come out as 100, not as a negative number clamped to 0.
TEST(JobControlRules, PriorityIsKeptWithinZeroAndOneHundred) {
    struct Case {
        int mode, value, current, expect;
    } cases[] = {
        {MZ_PRIO_ADJUST, 200, 50, 100},  {MZ_PRIO_ABSOLUTE, -5, 50, 0},
        {MZ_PRIO_ADJUST, -60, 50, 0},    {MZ_PRIO_ABSOLUTE, 70, 10, 70},
        {MZ_PRIO_ADJUST, 5, 50, 55},     {MZ_PRIO_ADJUST, 2147483647, 50, 100},
        {MZ_PRIO_ABSOLUTE, 101, 0, 100}, {MZ_PRIO_ADJUST, -2147483647 - 1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expect, jobctl::calc_new_prio(c.mode, c.value, c.current))
            << c.mode << " " << c.value << " " << c.current;
}

// One permitted step is enough for 0, however many were refused: 2 permitted and 3 refused answer
// 0. The flag matters only when both counts are zero, where it turns the answer from 0 to -1.
TEST(JobControlRules, AnswerFollowsTheOwnerChecksOfTheSelection) {
    struct Case {
        int permitted, refused;
        bool none_is_refusal;
        int expect;
    } cases[] = {
        {1, 0, false, 0}, {0, 1, false, -1}, {2, 3, false, 0}, {0, 0, false, 0},
        {0, 0, true, -1}, {1, 1, true, 0},   {0, 2, true, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expect, jobctl::owner_answer(c.permitted, c.refused, c.none_is_refusal))
            << c.permitted << " " << c.refused << " " << c.none_is_refusal;
}

// Hold type, holds present, requester kind and origin to the check and the
// flags after the request.
TEST(JobControlRules, HoldChecksAndFlags) {
    // Short names for the three hold bits, so that a row can show a combined flag word such as U |
    // S before and after the request.
    const int U = Step::FLAG_USER_HOLD, S = Step::FLAG_SYSTEM_HOLD,
              M = MoveJobOutboundTransaction::FLAG_BEING_MOVED;
    // after and released_user are compared only in rows whose accept is 1. In the other rows they
    // are placeholders, so the U listed for the ended step does not mean that the hold was set.
    struct Case {
        const char *what;
        int type, flags, state;
        bool admin, trusted;
        int accept, after;
        bool released_user;
        const char *line;  // a logged reason expected, or ""
    } cases[] = {
        {"user hold", MZ_HOLD_USER, 0, Step::IDLE, false, false, 1, U, false, ""},
        {"user hold twice", MZ_HOLD_USER, U, Step::HOLD, false, false, 0, U, false,
         "already on user hold"},
        {"system hold on user hold", MZ_HOLD_SYSTEM, U, Step::HOLD, true, false, 1, U | S, false,
         ""},
        {"system hold twice", MZ_HOLD_SYSTEM, S, Step::HOLD, true, false, 0, S, false,
         "already on system hold"},
        {"hold of a running step", MZ_HOLD_USER, 0, Step::RUNNING, false, false, 1, U, false,
         "will be held when next idle"},
        {"hold of an ended step", MZ_HOLD_USER, 0, Step::COMPLETED, true, false, 0, U, false,
         "completed or removed"},
        {"owner releases user hold", MZ_HOLD_RELEASE, U, Step::HOLD, false, false, 1, 0, true, ""},
        {"owner cannot release system hold", MZ_HOLD_RELEASE, S, Step::HOLD, false, false, 0, S,
         true, "from system hold"},
        {"admin releases system hold first", MZ_HOLD_RELEASE, U | S, Step::HOLD, true, false, 1, U,
         false, ""},
        {"owner releases user hold of both", MZ_HOLD_RELEASE, U | S, Step::HOLD, false, false, 1, S,
         true, ""},
        {"release of no hold", MZ_HOLD_RELEASE, 0, Step::IDLE, true, false, 0, 0, true,
         "not on hold"},
        {"schedd clears being moved", MZ_HOLD_RELEASE_SCHEDD, M, Step::HOLD, true, true, 1, 0,
         false, ""},
        {"user's type 3 changes no flag", MZ_HOLD_RELEASE_SCHEDD, M, Step::HOLD, true, false, 1, M,
         false, ""},
        {"admin release clears being moved", MZ_HOLD_RELEASE, M, Step::HOLD, true, false, 1, 0,
         false, ""},
    };
    for (const Case &c : cases) {
        // Two rows differ only in trusted: type 3 on a step being moved clears the mark when it is
        // true and leaves it when it is false, although admin is true in both. A release on U | S
        // depends on admin instead: an administrator takes off S and leaves U, the owner takes off
        // U and leaves S.
        jobctl::HoldAsk ask;
        ask.type = c.type;
        ask.flags = c.flags;
        ask.state = c.state;
        ask.admin = c.admin;
        ask.trusted = c.trusted;
        std::vector<string> why;
        EXPECT_EQ(c.accept, jobctl::hold_check(ask, string("s1.1.0"), string("ann"), &why))
            << c.what;
        std::string lines;
        // The reasons are joined into one text, so a row's line may be part of any of them. The
        // "|" keeps a match from running over from one reason into the next.
        for (const string &w : why) lines += std::string(w.data()) + "|";
        // An empty line means that the row makes no check of the reasons; it does not require that
        // none were logged.
        if (*c.line) {
            EXPECT_NE(std::string::npos, lines.find(c.line)) << c.what << ": " << lines;
        }
        // hold_apply is meant for accepted requests only, so a row that was passed over ends here.
        if (!c.accept) continue;
        bool released_user = false, released_system = false;
        EXPECT_EQ(c.after, jobctl::hold_apply(ask, &released_user, &released_system)) << c.what;
        EXPECT_EQ(c.released_user, released_user) << c.what;
    }
}

// ------------------------------------------------------------ the requests

class RecordingSchedd : public cmMachine {
  public:
    explicit RecordingSchedd(const string &n) : cmMachine(n) {}
    // Stands in for the schedd's queue: it notes the command code of each order and cancels the
    // order instead of sending it. The tests can then compare codes without a schedd running.
    int queueSchedd(OutboundTransAction *tx) override {
        // A refused order leaves no code behind. It is cancelled before the throw, and the holder
        // is a local object, so its destructor runs while the exception unwinds.
        if (refuse) {
            RefHolder<OutboundTransAction> dropped(tx, "test");
            tx->cancel();
            throw std::runtime_error("schedd queue refused");
        }
        codes.push_back(tx->command());
        // The reference is held across cancel() so that the order is still there when rel_ref is
        // called on it. The command code was read before that.
        tx->get_ref("test");
        tx->cancel();
        tx->rel_ref("test");
        return 1;
    }
    // One entry per order, in the order of arrival; orders() hands them over and empties the list.
    std::vector<int> codes;
    bool refuse = false;  // every order throws
};

// Gives each test a negotiator with a recording schedd, two idle steps of ann (sched1.1.0 and
// sched1.1.1) and one of bob (sched1.2.0). Requests run to their end in the test's own thread, so
// states, flags and orders can be checked as soon as request() returns.
class JobControlTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        // The base fixture's schedd is taken off the machine list before the recorder goes on it.
        // Both schedd and recorder then point to the same object, the first for the shared fixture
        // code and the second for access to codes and refuse.
        Machine::remove_machine(schedd);
        schedd = recorder = new RecordingSchedd("sched1");
        Machine::add_machine(schedd);
        // adm is the one administrator, so a request from ann or bob can succeed only through
        // ownership. The class small is the one add_job gives its steps.
        configure("MIROZ_ADMIN = adm\n",
                  "default: type = user\ndefault: type = group\n"
                  "default: type = class\nsmall: type = class\n");
        negotiator->Max_CM_cycle_delay = 30;  // a tap only posts the cycle event
        ann1 = add_job("ann", 2, 1);
        bob2 = add_job("bob", 1, 2);
    }
    // A test may leave steps in different states, so each is brought to TERMINATED here. The step
    // is out of the queues while its state changes and its lock is held throughout, as in the
    // requests themselves. A test that left a step locked would get in the way here.
    void TearDown() override {
        for (cmStep *s : admitted) {
            s->contextLock(nullptr);
            negotiator->dequeue_step(s);
            if (s->state_code != Step::TERMINATED) s->changeState(Step::TERMINATED);
            negotiator->enqueue_step(s);
            s->contextUnLock(nullptr);
            string id = s->id();
            negotiator->global_steppath.do_dequeue(&id);
        }
        NegotiatorFixture::TearDown();
    }
    // Makes a job of n idle steps and enters each in the step path and the queues, as the requests
    // look steps up there. The job number becomes the middle part of the ids: number 2 gives
    // sched1.2.0.
    std::vector<cmStep *> add_job(const char *owner, int n, int number) {
        cmJob *job = routed_job(
            owner, std::vector<StepSpec>(n, StepSpec{"small", "physics", Step::IDLE}), number);
        std::vector<cmStep *> steps = steps_of(job);
        for (cmStep *s : steps) {
            EXPECT_EQ(1, s->initialize());
            string id = s->id();
            EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
            // Noted before the step is queued, so that TearDown handles it even when the next
            // check fails.
            admitted.push_back(s);
            EXPECT_EQ(1, negotiator->add_step_queue(s));
        }
        return steps;
    }

    // Runs one request from user (uid 1000) as the listener would; the
    // answer, or -99 when none came. A null parms sends a truncated block.
    template <class T>
    int request(int code, T *parms, const char *user, int uid = 1000) {
        // Both ends are served by one thread: the whole request is written before the server end
        // reads, and the answer waits in the socket until the client end reads it. The timeouts
        // keep a missing answer from blocking the test for good.
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(2000);
        b->setTimeout(2000);
        MzStream client(a), server(b);
        client.encode();
        client.route(code);
        if (parms != nullptr) {
            parms->route(client);
        } else {
            // A lone int follows the command code and the record is then ended, so the block runs
            // out while it is being read.
            int half = 1;
            client.route(half);
        }
        client.endofrecord(1);
        server.decode();
        int got = 0;
        // The command code is taken off the stream here because the request object expects to
        // start at its parameter block.
        EXPECT_TRUE(server.skiprecord() && server.route(got));
        server.setRouteFlag(code);
        // The identity is set apart from the block, so a test can put "adm" in user_name and still
        // connect as ann.
        server.setIdentity(user, uid, uid, false);
        TransAction *tx = nullptr;
        switch (code) {
            case 38:
                tx = new PrioCommand(server, schedd);
                break;
            case 39:
                tx = new RemoveCommand(server, schedd);
                break;
            case 40:
                tx = new HoldCommand(server, schedd);
                break;
            case 41:
                tx = new OrderUserCommand(server, schedd);
                break;
            case 42:
                tx = new OrderJobCommand(server, schedd);
                break;
            // Every code not listed above runs the move; the tests use 143 for it.
            default:
                tx = new MoveJobInboundTransaction(server, schedd);
                break;
        }
        // Held over the run so that tx stays valid until rel_ref below, which is reached after a
        // normal return and after a caught exception alike.
        tx->get_ref(nullptr);
        threw = false;
        try {
            tx->reExecute();
        } catch (const std::runtime_error &) {
            threw = true;
        }
        tx->rel_ref(nullptr);
        if (threw) return -98;  // no answer was sent
        client.decode();
        int answer = -99;
        // Set again because a failed route may have changed answer; a failure at either step must
        // give -99.
        if (!(client.skiprecord() && client.route(answer))) answer = -99;
        return answer;
    }
    static void names(Vector<string> &v, std::initializer_list<const char *> list) {
        for (const char *n : list) v.insert(string(n));
    }
    // Takes the codes gathered since the last call and clears them, so each check sees only the
    // orders of the requests in between. A test that skips a call finds the earlier codes in its
    // next one.
    std::vector<int> orders() {
        std::vector<int> out = recorder->codes;
        recorder->codes.clear();
        return out;
    }

    RecordingSchedd *recorder = nullptr;
    bool threw = false;  // the last request's run threw
    std::vector<cmStep *> admitted, ann1, bob2;
};

TEST_F(JobControlTest, CancelActsOnPermittedStepsAndAnswersByTheOwnerChecks) {
    // The cases run in turn on the same steps, so removed lists all steps cancelled so far and the
    // order of rows matters. In the third row bob's step is refused but ann's own sched1.1.1 goes,
    // which answers 0; the administrator's row then adds index 2.
    struct Case {
        const char *what;
        const char *user;
        std::vector<const char *> steps;
        int answer;
        std::vector<int> removed;  // indexes into ann1 + bob2
    } cases[] = {
        {"another user's step", "ann", {"sched1.2.0"}, -1, {}},
        {"no such step", "ann", {"sched1.9.0"}, 0, {}},
        {"own and another's", "ann", {"sched1.2.0", "sched1.1.1"}, 0, {1}},
        {"administrator", "adm", {"sched1.2.0"}, 0, {1, 2}},
        {"ended step again", "ann", {"sched1.1.1"}, 0, {1, 2}},
    };
    std::vector<cmStep *> all{ann1[0], ann1[1], bob2[0]};
    for (const Case &c : cases) {
        MzCancelParms p(0);
        p.user_name = "adm";  // never believed
        for (const char *s : c.steps) p.steps.insert(string(s));
        EXPECT_EQ(c.answer, request(39, &p, c.user)) << c.what;
        for (size_t i = 0; i < all.size(); i++) {
            bool removed = std::find(c.removed.begin(), c.removed.end(), int(i)) != c.removed.end();
            EXPECT_EQ(removed, all[i]->state_code == Step::REMOVE_PENDING)
                << c.what << " step " << all[i]->id().data();
        }
    }
}

TEST_F(JobControlTest, CancelSelectsByUsersHostsAndJobs) {
    MzCancelParms by_user_elsewhere(0);
    names(by_user_elsewhere.users, {"ann"});
    names(by_user_elsewhere.hosts, {"other"});
    // The steps were not submitted from the host "other", so the filter leaves nothing to cancel.
    // That is still answered 0, as with an unknown step.
    EXPECT_EQ(0, request(39, &by_user_elsewhere, "ann"));
    EXPECT_EQ(Step::IDLE, ann1[0]->state_code);
    EXPECT_TRUE(orders().empty());

    MzCancelParms by_job(0);
    names(by_job.jobs, {"sched1.1"});
    EXPECT_EQ(0, request(39, &by_job, "ann"));
    EXPECT_EQ(Step::REMOVE_PENDING, ann1[0]->state_code);
    EXPECT_EQ(Step::REMOVE_PENDING, ann1[1]->state_code);
    EXPECT_EQ(Step::IDLE, bob2[0]->state_code);
    // A job id selects every step of the job, and each step gets an order of its own: two steps,
    // two codes.
    EXPECT_EQ((std::vector<int>{133, 133}), orders());

    MzCancelParms by_user(0);
    names(by_user.users, {"bob"});
    names(by_user.hosts, {"sched1"});
    EXPECT_EQ(0, request(39, &by_user, "bob"));
    EXPECT_EQ(Step::REMOVE_PENDING, bob2[0]->state_code);

    MzCancelParms none(0);
    EXPECT_EQ(-1, request(39, &none, "ann")) << "no list names anything";
}

TEST_F(JobControlTest, AnUndecodableBlockIsAnsweredMinusOneAndChangesNothing) {
    for (int code : {38, 39, 40, 41, 42, 143}) {
        // Sent as the administrator, so the -1 cannot come from a lack of rights. The template
        // argument is spelled out because it cannot be deduced from nullptr; its type is not
        // otherwise used.
        EXPECT_EQ(-1, request<MzCancelParms>(code, nullptr, "adm")) << code;
    }
    for (cmStep *s : admitted) EXPECT_EQ(Step::IDLE, s->state_code);
    EXPECT_TRUE(orders().empty());
}

TEST_F(JobControlTest, HoldAndReleaseMoveTheStepAndSendItsFlags) {
    MzHoldParms hold(0);
    names(hold.steps, {"sched1.1.0"});
    EXPECT_EQ(0, request(40, &hold, "ann"));
    EXPECT_EQ(Step::HOLD, ann1[0]->state_code);
    EXPECT_TRUE(ann1[0]->flags & Step::FLAG_USER_HOLD);
    EXPECT_EQ((std::vector<int>{4}), orders());

    // A system hold by the owner is refused; by an administrator it holds.
    MzHoldParms sys(0);
    sys.hold_type = MZ_HOLD_SYSTEM;
    sys.user_name = "adm";
    names(sys.steps, {"sched1.1.0"});
    EXPECT_EQ(-1, request(40, &sys, "ann"));
    EXPECT_FALSE(ann1[0]->flags & Step::FLAG_SYSTEM_HOLD);
    EXPECT_EQ(0, request(40, &sys, "adm"));
    EXPECT_TRUE(ann1[0]->flags & Step::FLAG_SYSTEM_HOLD);
    // Two requests ran since the last call, but only the administrator's changed the step, so
    // there is one order.
    EXPECT_EQ((std::vector<int>{4}), orders());

    // Moving the start back saves the test from waiting. The check below is for at least 30
    // because real time also passes before the release.
    ann1[0]->setUserHoldStart(ann1[0]->userHoldStart() - 30);  // the hold began 30 s ago
    MzHoldParms release(0);
    release.hold_type = MZ_HOLD_RELEASE;
    names(release.steps, {"sched1.1.0"});
    EXPECT_EQ(0, request(40, &release, "ann"));  // the owner: the user hold only
    // The system hold is still set, so the step stays in HOLD; it becomes IDLE only when the
    // administrator's release takes off the last hold.
    EXPECT_EQ(Step::HOLD, ann1[0]->state_code);
    EXPECT_FALSE(ann1[0]->flags & Step::FLAG_USER_HOLD);
    EXPECT_GE(ann1[0]->user_hold_time, 30);
    EXPECT_EQ(0, request(40, &release, "adm"));
    EXPECT_EQ(0, ann1[0]->flags & (Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD));
    EXPECT_EQ(Step::IDLE, ann1[0]->state_code);
    EXPECT_EQ((std::vector<int>{4, 4}), orders());

    // Another user's hold changes nothing.
    EXPECT_EQ(0, request(40, &hold, "bob"));
    // The 0 answered to bob does not mean that his hold took effect: for a user hold on another's
    // step, only the unchanged state and the empty order list show the refusal.
    EXPECT_EQ(Step::IDLE, ann1[0]->state_code);
    EXPECT_TRUE(orders().empty());
}

// A hold or release whose flags order cannot be queued throws out of the
// request: the step's lock is free again, and the step stays in its queues.
TEST_F(JobControlTest, AHoldWhoseOrderThrowsLeavesTheStepUnlocked) {
    // The second case builds on the first: the hold stays on the step although its order threw, so
    // the release has something to take off. In both cases the new state is in place before the
    // order is queued, and the exception does not undo it.
    struct Case {
        const char *what;
        int hold_type;
        int state;  // after the request
    } cases[] = {
        {"hold", MZ_HOLD_USER, Step::HOLD},
        {"release", MZ_HOLD_RELEASE, Step::IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MzHoldParms parms(0);
        parms.hold_type = c.hold_type;
        names(parms.steps, {"sched1.1.0"});
        // The recorder refuses orders for this one request only, so that the tear-down is not
        // affected.
        recorder->refuse = true;
        request(40, &parms, "ann");
        recorder->refuse = false;
        EXPECT_TRUE(threw);
        EXPECT_FALSE(ann1[0]->stepLock().held());
        EXPECT_EQ(c.state, ann1[0]->state_code) << Step::stateName(ann1[0]->state_code);
        // Left free for the next case and the tear-down, whatever was found.
        if (ann1[0]->stepLock().held()) ann1[0]->contextUnLock(nullptr);
    }
}

// A schedd's request (origin 2) over a user's connection is that user's.
TEST_F(JobControlTest, OriginTwoFromAUsersConnectionIsTheUsers) {
    // The constructor argument is the origin. ann is neither administrator nor the owner of
    // sched1.2.0, so the system hold is answered -1, and the user hold 0 with no change to the
    // step.
    MzHoldParms hold(2);
    hold.hold_type = MZ_HOLD_SYSTEM;
    names(hold.steps, {"sched1.2.0"});
    EXPECT_EQ(-1, request(40, &hold, "ann"));
    EXPECT_EQ(Step::IDLE, bob2[0]->state_code);
    hold.hold_type = MZ_HOLD_USER;
    EXPECT_EQ(0, request(40, &hold, "ann"));
    EXPECT_EQ(Step::IDLE, bob2[0]->state_code);
    EXPECT_TRUE(orders().empty());
}

TEST_F(JobControlTest, PriorityChangesPermittedStepsAndSendsJobPrio) {
    MzPrioParms p(0);
    p.prio_type = MZ_PRIO_ADJUST;
    p.value = 200;
    names(p.jobs, {"sched1.1"});
    EXPECT_EQ(0, request(38, &p, "ann"));
    // The steps start at 50, so adding 200 stops at the upper bound of 100. Each of the job's two
    // steps gets its own order.
    EXPECT_EQ(100, ann1[0]->user_priority);
    EXPECT_EQ(100, ann1[1]->user_priority);
    EXPECT_EQ((std::vector<int>{5, 5}), orders());

    MzPrioParms other(0);
    other.value = 3;
    names(other.steps, {"sched1.2.0"});
    EXPECT_EQ(-1, request(38, &other, "ann"));
    EXPECT_EQ(50, bob2[0]->user_priority);
    MzPrioParms missing(0);
    names(missing.steps, {"sched1.7.0"});
    // Unlike cancel, which answers 0 when the named step does not exist, a priority request that
    // finds no step is a refusal.
    EXPECT_EQ(-1, request(38, &missing, "ann")) << "nothing named exists";
    MzPrioParms bad(0);
    // ann owns this step, so the refusal comes from the unknown type alone.
    bad.prio_type = 4;
    names(bad.steps, {"sched1.1.0"});
    EXPECT_EQ(-1, request(38, &bad, "ann"));
    EXPECT_TRUE(orders().empty());
}

TEST_F(JobControlTest, FavourIsForAdministrators) {
    MzFavorjobParms job(0);
    names(job.steps, {"sched1.2.0"});
    job.user_name = "adm";
    // bob owns the step and the block names adm, yet neither counts: favouring needs an
    // administrator on the connection.
    EXPECT_EQ(-1, request(42, &job, "bob"));
    EXPECT_FALSE(bob2[0]->flags & Step::FLAG_FAVORED);
    EXPECT_EQ(0, request(42, &job, "adm"));
    EXPECT_TRUE(bob2[0]->flags & Step::FLAG_FAVORED);
    EXPECT_EQ((std::vector<int>{4}), orders());
    EXPECT_EQ(0, request(42, &job, "adm"));  // already favoured: passed over
    EXPECT_TRUE(orders().empty());
    job.favor_type = MZ_UNFAVOR;
    EXPECT_EQ(0, request(42, &job, "adm"));
    EXPECT_FALSE(bob2[0]->flags & Step::FLAG_FAVORED);

    MzFavoruserParms user(0);
    // carl has no job in this fixture and ann has one, so the request covers both a user whose
    // record must be made and one with steps in the queues.
    names(user.users, {"carl", "ann"});
    EXPECT_EQ(-1, request(41, &user, "ann"));
    EXPECT_EQ(0, request(41, &user, "adm"));
    UserRec *carl = negotiator->do_get_user("carl");
    ASSERT_NE(nullptr, carl);
    EXPECT_TRUE(carl->flags & UserRec::FLAG_FAVORED);
    EXPECT_TRUE(negotiator->do_get_user("ann")->flags & UserRec::FLAG_FAVORED);
    // Favouring a user moves that user's steps out of the queues and back; the state must come
    // through unchanged.
    EXPECT_EQ(Step::IDLE, ann1[0]->state_code);
    user.favor_type = MZ_UNFAVOR;
    EXPECT_EQ(0, request(41, &user, "adm"));
    EXPECT_FALSE(carl->flags & UserRec::FLAG_FAVORED);
}

TEST_F(JobControlTest, MoveMarksTheStepsAndSendsMoveJob) {
    MzMoveJobParms p(0);
    p.job_id = "sched1.1";
    p.cluster_name = "east";
    p.user_name = "adm";
    // ann is refused even for her own job, and no step is marked.
    EXPECT_EQ(-1, request(143, &p, "ann"));
    EXPECT_EQ(0, ann1[0]->flags & MoveJobOutboundTransaction::FLAG_BEING_MOVED);
    MzMoveJobParms missing(0);
    missing.job_id = "sched1.8";
    EXPECT_EQ(-2, request(143, &missing, "adm"));
    EXPECT_TRUE(orders().empty());

    EXPECT_EQ(0, request(143, &p, "adm"));
    for (cmStep *s : ann1) {
        EXPECT_TRUE(s->flags & MoveJobOutboundTransaction::FLAG_BEING_MOVED);
        EXPECT_EQ(Step::HOLD, s->state_code);
    }
    // One order moves the whole job, although both of its steps were marked; hold and priority
    // send one per step.
    EXPECT_EQ((std::vector<int>{143}), orders());
    EXPECT_EQ(0, request(143, &p, "adm"));  // already being moved: answered, not sent
    EXPECT_TRUE(orders().empty());
}

TEST_F(JobControlTest, AJobWithARunningStepIsNotMoved) {
    // One step is put in COMPLETED by hand, with the lock held and the step out of the queues
    // during the change. The other stays idle, so the job has one step that could move and one
    // that could not.
    ann1[1]->contextLock(nullptr);
    negotiator->dequeue_step(ann1[1]);
    ann1[1]->changeState(Step::COMPLETED);
    negotiator->enqueue_step(ann1[1]);
    ann1[1]->contextUnLock(nullptr);
    MzMoveJobParms p(0);
    p.job_id = "sched1.1";
    // The answer covers only the requester's rights and whether the job exists, so it is 0 even
    // though the job stays.
    EXPECT_EQ(0, request(143, &p, "adm"));
    // All steps are checked before the first is marked, so the idle step carries no mark when its
    // neighbour fails the check.
    EXPECT_EQ(0, ann1[0]->flags & MoveJobOutboundTransaction::FLAG_BEING_MOVED);
    EXPECT_EQ(Step::IDLE, ann1[0]->state_code);
    EXPECT_TRUE(orders().empty());
}

}  // namespace
