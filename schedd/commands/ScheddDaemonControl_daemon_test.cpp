// The schedd program with this process as its central manager (and its
// collector) and the real startd with the stand-in starter, on loopback:
// job queries by their owner and by another name, JobPrio and JobFlags
// kept across a restart and put back after a failed store, JobModify with
// an extension reaching the startd, drain of a busy schedd and resume,
// purge by an administrator and by another user, the performance data,
// and fair share turned off by a transfer's answer and on by an update.
// Requests that cannot be read change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/CtlParms.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "schedd/testing/ScheddDaemonFixture.h"

namespace {

// Hands the decoded element back unchanged, so route_decode yields whatever type arrived. The
// callers sort it out afterwards with a dynamic_cast or type().
Element *any_element(Element *e) { return e; }

// The central manager's side: the shared one (new jobs, step reports),
// with the state of each machine update, the fair-share transfers and what
// answers them. Both listeners pass it as the shared fake, so the handlers
// below cast back through that.
struct FakeCM : mztest::FakeCentralManager {
    // Guarded by the fake's mutex m, as the update handler appends while a test reads. The states
    // stand in order of arrival.
    std::vector<int> states;
    std::atomic<int> transfers{0};
    // Stays -1 until a first table has been received, so an empty table (0) can be told from no
    // transfer at all.
    std::atomic<int> transfer_records{-1};
    // The handlers load both answers afresh for each request, so a test can set them before
    // start() or change them while the schedd runs. An update answer of 2 is what the schedd logs
    // as FAIR_SHARE_INTERVAL = 2, which turns fair share on; a transfer answer of 0 turns it off.
    std::atomic<int> update_answer{1};
    std::atomic<int> transfer_answer{1};
    // The newest state, or -1 before the first update. Earlier states are not looked at, so a test
    // must wait for one state before it sends the command that leads to the next.
    int last_state() {
        std::lock_guard<std::mutex> l(m);
        return states.empty() ? -1 : states.back();
    }
    // A void pointer must be cast back to the very type it was made from. arg() makes it from the
    // base class, so the way back goes through the base before the downcast; a direct cast to
    // FakeCM would be wrong if the base did not lie at the object's start.
    static FakeCM *of(void *arg) {
        return static_cast<FakeCM *>(static_cast<mztest::FakeCentralManager *>(arg));
    }
    void *arg() { return static_cast<mztest::FakeCentralManager *>(this); }
};

// Handles one machine update. The machine comes as an opaque block, which is read whole from the
// connection and then decoded through a second stream over its memory. A block that does not
// decode, or holds something other than a machine, adds no state but still gets its answer; only a
// block that cannot be read ends the exchange with 0.
int take_update(MzStream &s, Machine *, void *arg) {
    FakeCM *f = FakeCM::of(arg);
    s.decode();
    // Starts out null because route supplies the buffer, which this handler must release with
    // free.
    datum block{nullptr, 0};
    if (!s.route(block)) return 0;
    {
        MzStream in(&block, 1);
        in.setRouteFlag(0x23000013);
        Element *e = nullptr;
        if (Element::route_decode(in, e, &any_element)) {
            if (MzMachine *m = dynamic_cast<MzMachine *>(e)) {
                std::lock_guard<std::mutex> l(f->m);
                f->states.push_back(m->schedd_state);
            }
            Element::discard(e);
        }
    }
    // The inner stream reads from this memory, so its scope is closed before the buffer is
    // released.
    free(block.dptr);
    s.encode();
    int v = f->update_answer.load();
    return s.route(v) && s.endofrecord(1);
}

// Handles one fair-share transfer: the table's name, then the table itself, decoded into a local
// table that is gone when the handler returns. What remains for the tests is the number of
// records. A transfer cut short is neither answered nor counted.
int take_usage(MzStream &s, Machine *, void *arg) {
    FakeCM *f = FakeCM::of(arg);
    s.decode();
    string name;
    if (!s.route(name)) return 0;
    FairShareHashtable received("received");
    if (!received.routeFastPath(s, "test")) return 0;
    s.encode();
    int v = f->transfer_answer.load();
    int ok = s.route(v) && s.endofrecord(1);
    // The record count is stored before the transfer count goes up. A test that waits for
    // transfers to rise can then read transfer_records and get the size of that table, not of the
    // one before.
    f->transfer_records = received.size();
    f->transfers++;
    return ok;
}

// A whole exchange written and read by body on the connection.
class Exchange : public OutboundTransAction {
  public:
    Exchange(int code, std::function<void(MzStream &)> body)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _body(std::move(body)) {
        setRouteLevels(1, 2);
    }
    // The bodies capture locals of the calling test by reference and fill them in, so the tests
    // rely on send() coming back only after the body has run.
    void do_command() override { _body(*_stream); }
    int reInit(int) override { return 0; }

  private:
    std::function<void(MzStream &)> _body;
};

// What a query got: the jobs (as "job:step,step") and the ending integer.
struct Answer {
    std::vector<std::string> jobs;
    // Stays -1 when the answer broke off before its ending integer, which keeps a lost answer
    // apart from an empty one: a refused query still ends with 9.
    int ending = -1;
    std::vector<Step *> steps;  // held by the answer's jobs
};

// Runs a real schedd against the fake central manager and turns each command into a short helper.
// query() and stepOf() read the schedd's own copy of jobs back, modify() and purge() send one
// block each, and order(), used throughout, gives the integer answered, or -1000 when none came.
// SetUp only prepares the two listeners; each test calls start() itself, after setting the fake's
// answers if it needs others. Effects that no answer tells of are awaited in the log or in the
// fake.
class DaemonControlTest : public mztest::ScheddDaemonFixtureOf<FakeCM> {
  protected:
    // The central manager also takes the fair-share transfers (153), and
    // collects the schedd's machine updates (19) on the update port.
    void SetUp() override {
        ScheddDaemonFixtureOf::SetUp();
        // A fatal assertion in the base's SetUp leaves only that function, so it has to be checked
        // here before the listeners are touched.
        if (HasFatalFailure()) return;
        // Both handlers are registered before any test launches the schedd, so even its first
        // update finds them.
        table.registerCommand(153, "sendFairShareData", &take_usage);
        collector_table.registerCommand(19, "ScheddInfo", &take_update);
        collector = std::make_unique<Listener>(&collector_table, fake.arg());
        collector_info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_UPDATE_PORT"));
        ASSERT_EQ(0, collector->startStream(collector_info.get(), 1));
        // D_MUSTER: the release of a job queue key, which has no answer, is
        // seen in the log.
        schedd_debug = "D_SCHEDD D_FULLDEBUG D_FAIRSHARE D_MUSTER";
    }
    void TearDown() override {
        ScheddDaemonFixtureOf::TearDown();
        // The collector goes after the base's teardown, so it still answers while that runs. It
        // has to go here and not with the members: collector_info is declared after collector and
        // would be destroyed first, while the listener was started with a pointer to it. The
        // pointer is null when SetUp gave up early, and reset() allows that.
        collector.reset();
    }
    // The connections of these tests come in as root, so the default makes them an
    // administrator's. A test's own text replaces this line altogether, which is how the refused
    // purge gets its setting.
    void start(const std::string &extra = "MIROZ_ADMIN = root\n") { start_schedd(extra); }
    // A job of steps steps, each with wall-clock limits.
    static std::string job_text(int steps) {
        // The limits are 3600 seconds hard and 3000 soft; the modify test computes its expected
        // values from them. Each queue line makes one step, numbered from 0.
        std::string text;
        for (int i = 0; i < steps; i++)
            text += "# @ executable = /bin/true\n# @ wall_clock_limit = 1:00:00,50:00\n# @ queue\n";
        return text;
    }
    std::string running() { return ScheddDaemonFixtureOf::running(job_text(1)); }
    // Submits a job of steps steps; its first step's id.
    std::string submit(int steps = 1) {
        Job *job = ScheddDaemonFixtureOf::submit(job_text(steps));
        if (job == nullptr) return "";
        UiLink<Step> *cur = nullptr;
        // The id of step 0, such as "host.12.0"; cutting it at the last dot gives the job's id.
        return job->getFirstStep(cur)->id().data();
    }
    // The job the central manager received last. At least one must have arrived, as back() on an
    // empty list is undefined. The job still belongs to the fake.
    Job *lastJob() {
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // A query of the block's form; user "" is the connection's own name.
    Answer query(int flags, std::vector<std::string> ids = {}, std::string user = "") {
        Answer a;
        if (user.empty()) user = "root";
        // Sends the block as one record, then turns the stream round and reads the answer. An
        // early return leaves the jobs read so far and an ending of -1.
        send(new Exchange(31, [&](MzStream &s) {
            QueryParms p(0);
            p.flags = flags;
            p.user_name = user.c_str();
            for (const std::string &i : ids)
                (flags & QueryParms::BY_STEP ? p.steps : p.jobs).insert(i.c_str());
            if (!p.route(s) || !s.endofrecord(1)) return;
            s.decode();
            if (!s.skiprecord()) return;
            // The jobs come with no count in front; an integer element closes the list. Anything
            // that is neither a job nor an integer stops the reading.
            for (;;) {
                Element *e = nullptr;
                if (!Element::route_decode(s, e, &any_element) || !e) return;
                if (e->type() == MZ_IntegerElement) {
                    e->to_int(a.ending);
                    Element::discard(e);
                    return;
                }
                Job *j = dynamic_cast<Job *>(e);
                if (!j) {
                    Element::discard(e);
                    return;
                }
                // A job "host.12" sent with its steps 0 and 1 becomes "host.12:0,1,". The trailing
                // comma stays, and the expected strings carry it too.
                std::string text = std::string(j->id().data()) + ":";
                UiLink<Step> *cur = nullptr;
                for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
                    text += std::to_string(st->number) + ",";
                a.jobs.push_back(text);
                // The job is not discarded here but held until the fixture is destroyed, so step
                // pointers handed out by stepOf() stay valid for the whole test.
                kept.push_back(j);
            }
        }));
        return a;
    }
    // The schedd's copy of the step (from a query by step id).
    Step *stepOf(const std::string &id) {
        // A query by step id brings the job with just the named step, so its first step is the one
        // asked for. kept.back() belongs to this query because a.jobs is not empty. The result is
        // a snapshot: later changes in the schedd do not show in it, so a test must call again
        // after each change.
        Answer a = query(QueryParms::BY_STEP, {id});
        if (kept.empty() || a.jobs.empty()) return nullptr;
        UiLink<Step> *cur = nullptr;
        return kept.back()->getFirstStep(cur);
    }
    int modify(std::vector<int> types, std::vector<Element *> values,
               std::vector<std::string> steps) {
        // The command has no answer to wait for, hence the false; its outcome is checked in the
        // log and with stepOf().
        return order(
            35,
            [&](MzStream &s) {
                MzModifyParms p(0);
                for (int t : types) p.types.insert(t);
                for (Element *e : values) p.addValue(e);
                for (const std::string &i : steps) p.step_ids.insert(i.c_str());
                return p.route(s);
            },
            false);
    }
    // Builds the routed block for the machines given. The user in it is always root and has no say
    // in the schedd's decision, which goes by the connection, so a test of a refusal has to change
    // MIROZ_ADMIN and not this block.
    int purge(std::vector<std::string> hosts) {
        return order(71, [&](MzStream &s) {
            CtlParms p(0);
            p.operation = CtlParms::PURGE;
            p.user_id = 0;
            p.user_name = "root";
            for (const std::string &h : hosts) p.machines.insert(h.c_str());
            return p.route(s);
        });
    }

    CommandTable collector_table;
    std::unique_ptr<Listener> collector;
    std::unique_ptr<InetListenInfo> collector_info;
    std::vector<Job *> kept;

  public:
    ~DaemonControlTest() override {
        for (Job *j : kept) Element::discard(j);
    }
};

TEST_F(DaemonControlTest, AQueryAnswersItsOwnerAndNobodyElse) {
    start();
    std::string first = submit(2);
    ASSERT_FALSE(first.empty());
    std::string job = first.substr(0, first.rfind('.'));
    std::string second = submit();
    ASSERT_FALSE(second.empty());

    Answer all = query(QueryParms::ALL);
    // The ending is 9 for each query in this test, also for those that get no jobs. Checking it
    // with an empty list shows that the schedd answered with nothing, not that the connection
    // broke.
    EXPECT_EQ(9, all.ending);
    EXPECT_EQ(
        (std::vector<std::string>{job + ":0,1,", second.substr(0, second.rfind('.')) + ":0,"}),
        all.jobs);
    EXPECT_TRUE(logHas("QUERY: Starting QUERY_ALL from user 0 (root)."));

    Answer one = query(QueryParms::BY_STEP, {job + ".1"});
    EXPECT_EQ(std::vector<std::string>{job + ":1,"}, one.jobs);

    // The connection is still root's; only the name in the block differs. That mismatch alone
    // empties the answer.
    Answer other = query(QueryParms::ALL, {}, "mallory");
    EXPECT_EQ(9, other.ending);
    EXPECT_TRUE(other.jobs.empty());
    EXPECT_TRUE(logHas("QUERY: Sender mallory doesn't match userid root for id 0."));

    Answer unknown = query(0x10);
    EXPECT_EQ(9, unknown.ending);
    EXPECT_TRUE(unknown.jobs.empty());

    // A block that cannot be read: the ending integer alone.
    int ending = -1;
    // A single integer followed by the end of the record is too short for the block, yet the
    // schedd must still close the answer properly.
    send(new Exchange(31, [&](MzStream &s) {
        int half = 0;
        if (!s.route(half) || !s.endofrecord(1)) return;
        s.decode();
        Element *e = nullptr;
        if (s.skiprecord() && Element::route_decode(s, e, &any_element) && e) {
            e->to_int(ending);
            Element::discard(e);
        }
    }));
    EXPECT_EQ(9, ending);
    EXPECT_TRUE(logHas("QUERY: Cannot receive command parameters."));
}

TEST_F(DaemonControlTest, PriorityAndFlagsAreStoredKeptAndPutBackWhenTheStoreFails) {
    start();
    std::string id = submit();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(5, [&](MzStream &s) {
                  string i(id.c_str());
                  int p = 77;
                  return s.route(i) && s.route(p);
              }));
    EXPECT_EQ(1, order(4, [&](MzStream &s) {
                  string i(id.c_str());
                  int flags = Step::FLAG_USER_HOLD, user = 11, last = 22, system = 33;
                  return s.route(i) && s.route(flags) && s.route(user) && s.route(last) &&
                         s.route(system);
              }));
    // Requests cut short are not answered and change nothing.
    EXPECT_EQ(-1000, order(5, [&](MzStream &s) {
        // The id goes out without the priority, so the schedd runs into the end of the record
        // while reading. The -1000 shows that it gave no answer.
        string i(id.c_str());
        return s.route(i);
    }));
    EXPECT_EQ(-1000, order(4, [&](MzStream &s) {
        string i(id.c_str());
        int flags = 0;
        return s.route(i) && s.route(flags);
    }));
    // Expects the values of the first two orders, priority 77 and the user hold, each time from a
    // fresh query. The asserts leave only the lambda, so a failure is recorded but the test goes
    // on.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        Step *st = stepOf(id);
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(77, st->user_priority);
        // Only the low sixteen bits are compared; the flags above them are left out.
        EXPECT_EQ(Step::FLAG_USER_HOLD, st->flags & 0xffff);
    };
    check("stored");
    stop_schedd();
    launch_schedd();
    check("after a restart");

    // The step's job queue record goes; the next change cannot be stored
    // and is put back.
    int key = lastJob()->queue_key;
    order(
        152,
        [&](MzStream &s) {
            int k = key;
            return s.route(k);
        },
        false);
    // The key's release is not answered, so the log line is the only sign that it is done. Without
    // this wait the next change could still be stored, and the test would not reach the failing
    // store.
    ASSERT_TRUE(logHas("Clearing jobqueue_key " + std::to_string(key) + ".", 30000)) << logText();
    // The answer is 1 even though the store fails, so it acknowledges the request and not its
    // success. The failure shows in the log and in the priority, which must be 77 again and not
    // 90.
    EXPECT_EQ(1, order(5, [&](MzStream &s) {
                  string i(id.c_str());
                  int p = 90;
                  return s.route(i) && s.route(p);
              }));
    EXPECT_TRUE(logHas("PRIO: " + id + " can not store new priority of 90.")) << logText();
    // Zero flags would lift the user hold. The check that follows finds the hold still set, so the
    // change in memory was undone along with the failed store.
    EXPECT_EQ(1, order(4, [&](MzStream &s) {
                  string i(id.c_str());
                  int flags = 0, user = 0, last = 0, system = 0;
                  return s.route(i) && s.route(flags) && s.route(user) && s.route(last) &&
                         s.route(system);
              }));
    EXPECT_TRUE(logHas("JOB_FLAGS: Step " + id + " cannot store new flags.")) << logText();
    check("after failed stores");

    // An unknown step: answered, and reported removed.
    EXPECT_EQ(1, order(5, [&](MzStream &s) {
                  string i("nosuchhost.9.0");
                  int p = 1;
                  return s.route(i) && s.route(p);
              }));
    // The report to the central manager is an exchange of its own and may come after the answer.
    // Exactly one report, 8, is expected: the same code a cancelled step ends with in the drain
    // test.
    EXPECT_TRUE(mztest::wait_for([&] { return !fake.codes("nosuchhost.9.0").empty(); }, 8000));
    EXPECT_EQ(std::vector<int>{8}, fake.codes("nosuchhost.9.0"));
}

TEST_F(DaemonControlTest, ModifyChangesEveryNamedStepAndTellsTheStartdOfAnExtension) {
    start();
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // Asks for ten more minutes, which are added to both limits: 3600 + 600 = 4200 hard and 3000 +
    // 600 = 3600 soft. The unknown step is named first on purpose: it is skipped, and the step
    // after it is still changed.
    modify({MzModifyParms::WCLIMIT_ADD_MIN | 0x10000 | 0x100000 | 0x1000},
           {Element::allocate_int(10)}, {"nosuchhost.3.0", id});
    EXPECT_TRUE(logHas("MODIFY: Cannot find step nosuchhost.3.0. No modification will be done."));
    EXPECT_TRUE(logHas("EXTEND_WALLCLOCK_LIMIT: Step " + id + " enqueued to Startd on"))
        << logText();
    // The startd gets the extension by a separate order after the schedd has queued it, so its own
    // log is polled for up to ten seconds.
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                          "ModifyJob: step " + id + ": wall-clock limits now 4200",
                                          10000))
        << mztest::read_file(cluster.dir() + "/log/StartLog");
    Step *st = stepOf(id);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(4200, st->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(3600, st->stepVars().wall_clock_limit._soft);

    // A block cut short and one with fewer values than kinds: refused,
    // nothing changes.
    order(
        35,
        [](MzStream &s) {
            int type = 0;
            return s.route(type);
        },
        false);
    EXPECT_TRUE(logHas("MODIFY: Cannot receive command parameters."));
    // Two kinds with one value between them: the schedd counts before it applies anything and
    // turns the whole request down.
    modify({MzModifyParms::ACCOUNT_NO, MzModifyParms::SYSPRIO}, {Element::allocate_string("a1")},
           {id});
    EXPECT_TRUE(logHas("MODIFY: The request carries 1 values for 2 modifications"));
    modify({MzModifyParms::ACCOUNT_NO}, {Element::allocate_string("a2")}, {id});
    EXPECT_TRUE(logHas("MODIFY: Updated ACCOUNT_NO to a2 for step " + id));
    st = stepOf(id);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ("a2", std::string(st->stepVars().account.data()));
}

TEST_F(DaemonControlTest, ABusySchedddDrainsWhenItsStepEndsAndResumes) {
    start();
    std::string id = running();
    ASSERT_FALSE(id.empty());
    order(
        45, [](MzStream &) { return 1; }, false);
    EXPECT_TRUE(logHas("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"));
    // The step is still running, so the drain gives 2 (Draining) and not 1.
    EXPECT_TRUE(mztest::wait_for([&] { return fake.last_state() == 2; }, 8000))
        << "Draining went out with the update";
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("root");
                  int mode = 0;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    // The cancelled step's last report must be 8 before Drained is looked for, since the state
    // turns only when the last step in flight has ended.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
    EXPECT_TRUE(mztest::wait_for([&] { return fake.last_state() == 1; }, 8000))
        << "Drained once the step ended";
    order(
        46, [](MzStream &) { return 1; }, false);
    EXPECT_TRUE(mztest::wait_for([&] { return fake.last_state() == 0; }, 8000));
    // The step is gone and the resume has been seen, so the flush goes straight to 3 (Flushed)
    // without passing through 4.
    order(
        47, [](MzStream &) { return 1; }, false);
    EXPECT_TRUE(mztest::wait_for([&] { return fake.last_state() == 3; }, 8000))
        << "an idle schedd is flushed at once";
}

TEST_F(DaemonControlTest, AnAdministratorsPurgeVacatesTheStepsOnTheMachine) {
    start();
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // The 1 only says that the request was read; the purge itself comes afterwards, so everything
    // below is looked for in the log and the step reports. The unknown machine stands first to
    // show that the list goes on after it.
    EXPECT_EQ(1, purge({"nosuch.example", cluster.host()}));
    EXPECT_TRUE(logHas("PURGE: Machine nosuch.example not known. Purge complete."));
    EXPECT_TRUE(logHas("VACATE_FRGN_JOB: Step " + id + " enqueued to Startd on")) << logText();
    EXPECT_TRUE(logHas("PURGE: All transactions to machine " + cluster.host() + " are purged."));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 12;
        },
        15000))
        << logText();
}

TEST_F(DaemonControlTest, APurgeByAnotherUserIsAnsweredAndPurgesNothing) {
    start("MIROZ_ADMIN = mzadmin\n");
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // Refused or not, a request that was read is answered 1. The refusal shows only in the log and
    // in the lack of vacate orders.
    EXPECT_EQ(1, purge({cluster.host()}));
    EXPECT_TRUE(logHas("PURGE: Only MZ admin is permitted to issue control commands."));
    EXPECT_EQ(std::string::npos, logText().find("VACATE_FRGN_JOB"));
    // A request that cannot be read is not answered.
    EXPECT_EQ(-1000, order(71, [](MzStream &s) {
        int op = 9;
        return s.route(op);
    }));
}

TEST_F(DaemonControlTest, PerformanceDataAndFairShareFollowingTheCentralManager) {
    fake.update_answer = 2;
    fake.transfer_answer = 0;
    start();
    std::string id = running();
    ASSERT_FALSE(id.empty());
    std::vector<int> counters;
    send(new Exchange(82, [&](MzStream &s) {
        QueryParms p(0);
        p.flags = 0x80;
        if (!p.route(s) || !s.endofrecord(1)) return;
        s.decode();
        if (!s.skiprecord()) return;
        // The position alone tells the counters apart, in the order of ScheddPerfData: 0 idle, 3
        // running, 4 in the tree, 5 received. A short answer leaves fewer than sixteen, and the
        // assert below then stops the test before it indexes them.
        for (int i = 0; i < 16; i++) {
            int v = 0;
            if (!s.route(v)) return;
            counters.push_back(v);
        }
    }));
    ASSERT_EQ(16u, counters.size());
    EXPECT_EQ(0, counters[0]) << "idle";
    EXPECT_EQ(1, counters[3]) << "running";
    EXPECT_EQ(1, counters[4]) << "in the tree";
    EXPECT_EQ(1, counters[5]) << "received";
    send(new Exchange(82, [](MzStream &s) {
        QueryParms p(0);
        if (p.route(s)) s.endofrecord(1);
    }));
    EXPECT_TRUE(logHas("DAEMON_INFO: Request for unknown data type."));

    // The update a drain sends at once turns fair share on; the ended
    // step's usage then goes at once, and its answer 0 turns it off.
    order(
        45, [](MzStream &) { return 1; }, false);
    ASSERT_TRUE(logHas("FAIR_SHARE_INTERVAL = 2 in the CM")) << logText();
    ASSERT_TRUE(logHas("Turn on Fair Share Scheduling on this Schedd.")) << logText();
    // The line is already in the log, so searching for it again would succeed at once. The second
    // turning on is recognised by a count above this one.
    size_t on = logCount("Turn on Fair Share Scheduling on this Schedd.");
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("root");
                  int mode = 0;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return fake.transfers.load() >= 1; }, 15000)) << logText();
    // Waiting for the turning off first makes sure that the next drain's update meets a schedd
    // with fair share off and has something to turn on.
    EXPECT_TRUE(logHas("Turn off Fair Share Scheduling on this Schedd.")) << logText();
    // The next update (a drain sends one at once) turns it on again.
    order(
        45, [](MzStream &) { return 1; }, false);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return logCount("Turn on Fair Share Scheduling on this Schedd.") > on; }, 10000))
        << logText();
}

TEST_F(DaemonControlTest, FairShareOrdersRestoreAndResetTheTable) {
    fake.update_answer = 2;
    start();
    order(
        45, [](MzStream &) { return 1; }, false);
    ASSERT_TRUE(logHas("Turn on Fair Share Scheduling on this Schedd.")) << logText();
    // Only order 1 (restore) carries a table, led by its name; other orders are the bare integer.
    // With two records the table holds user0 with 10.0 and user1 with 20.0. Unlike most orders
    // here, this one is answered 0 when it is accepted.
    auto order155 = [&](int which, int records) {
        return order(155, [&](MzStream &s) {
            int o = which;
            if (!s.route(o)) return 0;
            if (which != 1) return 1;
            FairShareHashtable t("FairShareHashtableWithDataRestoredFromsave");
            for (int i = 0; i < records; i++) {
                string name = string::format("user%d", i);
                t.insert(FairShareData::formKey(FairShareData::USER, name),
                         new FairShareData(name, 10.0 * (i + 1), 1700000000, FairShareData::USER),
                         "test");
            }
            string n = t.name();
            return (s.route(n) && t.routeFastPath(s, "test")) ? 1 : 0;
        });
    };
    // The whole table goes with a resend of all jobs.
    auto resend = [&] {
        // The count is taken before the request, so an earlier transfer cannot satisfy the wait.
        // The return value is the size of the table that arrived last.
        int before = fake.transfers.load();
        send(new Exchange(25, [](MzStream &s) {
            if (!s.endofrecord(1)) return;
            s.decode();
            s.skiprecord();
            for (;;) {
                Element *e = nullptr;
                if (!Element::route_decode(s, e, &any_element) || !e) return;
                // The type is read before the element is discarded, as it may not be touched
                // afterwards. The integer ends the answer, as in a query.
                bool last = e->type() == MZ_IntegerElement;
                Element::discard(e);
                if (last) return;
            }
        }));
        // The negotiator's queue, held for the resend, goes again.
        EXPECT_EQ(1, order(118, [](MzStream &) { return 1; }));
        EXPECT_TRUE(mztest::wait_for([&] { return fake.transfers.load() > before; }, 10000))
            << logText();
        return fake.transfer_records.load();
    };
    EXPECT_EQ(0, order155(1, 2));
    EXPECT_EQ(2, resend()) << "the restored records";
    // The records are in the spool: a restarted schedd has them.
    stop_schedd();
    launch_schedd();
    // The restarted schedd learns of fair share from the answer to a machine update, and a drain
    // sends one at once.
    order(
        45, [](MzStream &) { return 1; }, false);
    EXPECT_EQ(2, resend()) << "the restored records after a restart";
    EXPECT_EQ(0, order155(0, 0));
    // An emptied table is still transferred, with 0 records; the wait inside resend() would fail
    // if nothing were sent.
    EXPECT_EQ(0, resend()) << "emptied by the reset";
    EXPECT_EQ(0, order155(7, 0)) << "another order is acknowledged";
    // An order that cannot be read is answered -1.
    EXPECT_EQ(-1, order(155, [](MzStream &) { return 1; }));
}

}  // namespace
