// The preempt request on an in-process negotiator (the default scheduler)
// over a socket pair: what each request type and method does to a started
// step, the orders its schedd gets, the steps passed over, and the queue a
// suspended step waits in until a resume.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/inbound/PreemptJobInboundTransaction.h"
#include "cm/outbound/PreemptJobOutboundTransaction.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/AdminParms.h"
#include "coremz/wire/MzStream.h"
#include "testing/LogCapture.h"
#include "testing/StepFixture.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "coremz/runtime/RefHolder.h"

namespace {

class RecordingSchedd : public cmMachine {
  public:
    explicit RecordingSchedd(const string &n) : cmMachine(n) {}
    int queueSchedd(OutboundTransAction *tx) override {
        if (refuse) {
            RefHolder<OutboundTransAction> dropped(tx, "test");
            tx->cancel();
            throw std::runtime_error("schedd queue refused");
        }
        std::string what = std::to_string(tx->command());
        if (auto *p = dynamic_cast<PreemptJobOutboundTransaction *>(tx))
            what += " " + std::string(p->step_id.data()) + " [" + p->reason.data() + "]";
        orders.push_back(what);
        tx->get_ref("test");
        tx->cancel();
        tx->rel_ref("test");
        return 1;
    }
    std::vector<std::string> orders;
    bool refuse = false;  // every order throws
};

class PreemptRequestTest : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        schedd->schedd_queue->cancelTransactions();
        Machine::remove_machine(schedd);
        schedd = recorder = new RecordingSchedd("sched1");
        schedd->schedd_queue = blocked_queue();
        Machine::add_machine(schedd);
        configure("MIROZ_ADMIN = adm\n");
        negotiator->Max_CM_cycle_delay = 30;
    }
    // Runs one request of user as the listener would; the answer, or -99.
    int request(MzPreemptParms &parms, const char *user) {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(2000);
        b->setTimeout(2000);
        MzStream client(a), server(b);
        client.encode();
        int code = 95;
        client.route(code);
        parms.route(client);
        client.endofrecord(1);
        server.decode();
        int got = 0;
        EXPECT_TRUE(server.skiprecord() && server.route(got));
        server.setRouteFlag(code);
        server.setIdentity(user, 1000, 1000, false);
        TransAction *tx = new PreemptJobInboundTransaction(server, schedd);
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
        if (!(client.skiprecord() && client.route(answer))) answer = -99;
        return answer;
    }
    int ask(cmStep *s, int type, int method, const char *user = "adm") {
        MzPreemptParms p(0);
        p.user_name = "adm";  // never believed
        p.request_type = type;
        p.method = method;
        p.steps.insert(s->id());
        return request(p, user);
    }
    std::vector<std::string> orders() {
        std::vector<std::string> out = recorder->orders;
        recorder->orders.clear();
        return out;
    }
    bool user_preempted(cmStep *s) {
        string id = s->id();
        cmStep *found = negotiator->userpreemptedpath.find_r(&id);
        if (found) found->rel_ref(nullptr);
        return found == s;
    }
    RecordingSchedd *recorder = nullptr;
    bool threw = false;  // the last request's run threw
};

TEST_F(PreemptRequestTest, EachMethodActsOnAStartedStepAndTheRequesterIsTheConnectionsUser) {
    struct Case {
        const char *what;
        const char *user;
        int type, method;
        bool interactive;
        int answer, state;
        std::string order;  // code, and the step id and reason of a preempt order
    } cases[] = {
        {"another user naming the administrator", "bob", MZ_PREEMPT_REQUEST, MZ_PREEMPT_SUSPEND,
         false, -1, Step::PENDING, ""},
        {"suspend", "adm", MZ_PREEMPT_REQUEST, MZ_PREEMPT_SUSPEND, false, 0, Step::PREEMPT_PENDING,
         "95 %s []"},
        {"the default method suspends", "adm", MZ_PREEMPT_REQUEST, MZ_PREEMPT_DEFAULT, false, 0,
         Step::PREEMPT_PENDING, "95 %s []"},
        {"suspend for the system", "adm", MZ_SYSTEM_PREEMPT, MZ_PREEMPT_SUSPEND, false, 0,
         Step::PREEMPT_PENDING, "95 %s [Mirozen]"},
        {"vacate", "adm", MZ_PREEMPT_REQUEST, MZ_PREEMPT_VACATE, false, 0, Step::VACATE_PENDING,
         "133"},
        {"remove", "adm", MZ_PREEMPT_REQUEST, MZ_PREEMPT_REMOVE, false, 0, Step::REMOVE_PENDING,
         "133"},
        {"an interactive step is removed, not held", "adm", MZ_PREEMPT_REQUEST,
         MZ_PREEMPT_USER_HOLD, true, 0, Step::REMOVE_PENDING, "133"},
        {"resume of a step not preempted", "adm", MZ_RESUME_REQUEST, MZ_PREEMPT_SUSPEND, false, 0,
         Step::PENDING, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = started_step(machines[0]);
        ASSERT_EQ(s->state_code, Step::PENDING);
        if (c.interactive) s->job()->job_type = Job::INTERACTIVE;
        orders();
        EXPECT_EQ(c.answer, ask(s, c.type, c.method, c.user));
        EXPECT_EQ(s->state_code, c.state) << Step::stateName(s->state_code);
        std::vector<std::string> want;
        if (!c.order.empty()) {
            std::string o = c.order;
            size_t at = o.find("%s");
            if (at != std::string::npos) o.replace(at, 2, s->id().data());
            want.push_back(o);
        }
        EXPECT_EQ(orders(), want);
        if (s->state_code != Step::REMOVE_PENDING) move(s, Step::TERMINATED);
    }
}

TEST_F(PreemptRequestTest, AUsersSuspendWaitsForAResumeAndARequestNamingNothingIsRefused) {
    MzPreemptParms nothing(0);
    EXPECT_EQ(-1, request(nothing, "adm"));
    MzPreemptParms empty_host(0);
    empty_host.hosts.insert(string(""));
    EXPECT_EQ(-1, request(empty_host, "adm")) << "a host list ended at once names nothing";

    cmStep *s = started_step(machines[0]);
    EXPECT_EQ(0, ask(s, MZ_PREEMPT_REQUEST, MZ_PREEMPT_SUSPEND));
    EXPECT_TRUE(user_preempted(s)) << "held for the user, not resumed by the scheduler";
    s->contextLock(nullptr);
    s->changeState(Step::PREEMPTED);  // the schedd's report
    s->contextUnLock(nullptr);
    orders();
    EXPECT_EQ(-1, ask(s, MZ_RESUME_REQUEST, 0, "bob"));
    EXPECT_TRUE(user_preempted(s));
    // The resume checks the step's machines under the class index, taken
    // before the step's lock: run with the lock-order check ending the
    // process on a break. The check knows of the control this thread holds
    // only from a taking it saw, so the control is taken again under it.
    const MzLockOrderMode saved = MzLockOrder::mode();
    Thread::loseControl();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    Thread::gainControl();
    EXPECT_EQ(0, ask(s, MZ_RESUME_REQUEST, 0));
    Thread::loseControl();
    MzLockOrder::set_mode(saved);
    Thread::gainControl();
    EXPECT_FALSE(user_preempted(s));
    EXPECT_EQ(s->_preemptor, string("user"));
    EXPECT_EQ(1, negotiator->systempreemptedpath.dequeue(s)) << "back where the scheduler resumes";
    negotiator->systempreemptedpath.enqueue(s, nullptr);
    EXPECT_TRUE(orders().empty());
}

// A preemption whose order to the schedd cannot be queued throws out of the
// request: the step's lock, and under the backfill scheduler the start
// collection's, are free again.
TEST_F(PreemptRequestTest, APreemptionWhoseOrderThrowsLeavesNoLockTaken) {
    struct Case {
        const char *what;
        int method;
        bool backfill;
    } cases[] = {
        {"suspend", MZ_PREEMPT_SUSPEND, false},
        {"vacate", MZ_PREEMPT_VACATE, false},
        {"suspend under the backfill scheduler", MZ_PREEMPT_SUSPEND, true},
    };
    Scheduler *classic = negotiator->scheduler;
    Hard backfill;
    Semaphore &collection = JobStartPreemptCollection::instance()->lock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = started_step(machines[0]);
        if (c.backfill) negotiator->scheduler = &backfill;
        recorder->refuse = true;
        ask(s, MZ_PREEMPT_REQUEST, c.method);
        recorder->refuse = false;
        negotiator->scheduler = classic;
        EXPECT_TRUE(threw);
        EXPECT_FALSE(s->stepLock().held());
        EXPECT_FALSE(collection.held());
        // Left free for the next case and the tear-down, whatever was found.
        if (s->stepLock().held()) s->contextUnLock(nullptr);
        if (collection.held()) collection.v();
        move(s, Step::TERMINATED);
    }
}

// Under the backfill scheduler a step that cannot be suspended is refused
// a suspend.
TEST_F(PreemptRequestTest, TheBackfillSchedulerRefusesToSuspendAStepThatCannotBe) {
    cmStep *s = started_step(machines[0]);
    s->suspendable = 0;
    Scheduler *classic = negotiator->scheduler;
    Hard backfill;
    negotiator->scheduler = &backfill;
    orders();
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(0, ask(s, MZ_PREEMPT_REQUEST, MZ_PREEMPT_SUSPEND));
    EXPECT_EQ(Step::PENDING, s->state_code);
    EXPECT_TRUE(orders().empty());
    EXPECT_TRUE(log.contains("Step " + std::string(s->id().data()) +
                             " is not suspendable (running on non-vexos machine?), the step will "
                             "not be preempted.\n"));
    negotiator->scheduler = classic;
}

}  // namespace
