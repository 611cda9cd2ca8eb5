// Transactions, the command driver, the command table and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/model/Machine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"
#include "coremz/model/TransActionCounter.h"
#include "testing/LogCapture.h"

// What the test transactions saw; reset by each test.
struct Probe {
    // EchoCommand's constructor and destructor raise these two, so equal values mean that no
    // transaction of that family is still alive.
    int constructed = 0;
    int destroyed = 0;
    int ran = 0;
    int validate_failures = 0;
    // Stays -1 until do_command runs, so 0 means "ran without the control" and not "did not run".
    int control_in_do = -1;
    void *arg_seen = nullptr;
    int value_read = 0;
    // Set when a command keeps itself. The test that asked for it has to give that reference back
    // with rel_ref, or the object is never deleted.
    TransAction *kept = nullptr;
};
// DriverTest::SetUp puts it back to its defaults. Tests outside that fixture also change it
// through EchoCommand but read nothing from it.
static Probe probe;

// How a test asks EchoCommand to behave (the driver's argument).
struct EchoMode {
    // Applied after the answer is written, so the client still gets its answer and only the flag
    // reports the failure.
    bool fail = false;  // leave the result flag at 0
    bool keep = false;  // keep a reference for later work
};

// Reads an int and answers it plus one.
class EchoCommand : public InboundTransAction {
  public:
    EchoCommand(MzStream &s, Machine *m) : InboundTransAction(s, m) { probe.constructed++; }
    ~EchoCommand() override { probe.destroyed++; }
    // Takes its reference before the first read, so a kept transaction stays alive even if the
    // read then fails. A failed read returns early with the result flag at 0 and sends no answer.
    void do_command() override {
        probe.ran++;
        probe.control_in_do = Thread::hasControl();
        probe.arg_seen = driverArgument();
        EchoMode *mode = static_cast<EchoMode *>(driverArgument());
        if (mode && mode->keep) {
            get_ref("kept");
            probe.kept = this;
        }
        int v = 0;
        // route works in the direction the stream is set to. DriverTest::send left it decoding, so
        // this call reads into v.
        _result = _stream->route(v);
        probe.value_read = v;
        if (!_result) return;
        // Turns the stream round. Without this the next route would read again instead of writing
        // the answer.
        _stream->encode();
        int answer = v + 1;
        // The record is closed only if the value went out. The client's skiprecord in answer()
        // waits for this record.
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
        if (mode && mode->fail) _result = 0;
    }
};

// Runs without the process-wide control.
class ReleasedCommand : public EchoCommand {
  public:
    using EchoCommand::EchoCommand;
    // reExecute calls this just before do_command, so the probe sees the control already given up.
    void set_thread_control() override { Thread::loseControl(); }
};

// Its filter refuses every sender.
class RefusedCommand : public EchoCommand {
  public:
    using EchoCommand::EchoCommand;
    // Non-zero refuses the sender; the inherited filter gives 0 and lets the command run.
    int commandFilter() override { return 1; }
    // Counts the call, then leaves the outcome to the base, which gives 1 and sets the result flag
    // back to 1.
    int validateFailure() override {
        probe.validate_failures++;
        return InboundTransAction::validateFailure();
    }
};

// Ignores a failed read: the stream loses its connection but the result
// flag stays 1.
class CarelessCommand : public EchoCommand {
  public:
    using EchoCommand::EchoCommand;
    // Neither stream call is assigned to _result, so the flag keeps the 1 the constructor gave it
    // whatever happens to the connection.
    void do_command() override {
        probe.ran++;
        int v = 0;
        _stream->skiprecord();
        _stream->route(v);
    }
};

class ThrowingCommand : public EchoCommand {
  public:
    // The EchoCommand part is complete when this throws. The language therefore runs ~EchoCommand,
    // and probe counts one construction and one destruction.
    ThrowingCommand(MzStream &s, Machine *m) : EchoCommand(s, m) {
        throw std::runtime_error("no room");
    }
};

// Throws out of its work, noting what the thread's record named meanwhile.
class FailingRunCommand : public EchoCommand {
  public:
    using EchoCommand::EchoCommand;
    // Notes the record before throwing, since ThreadPeerScope has put the old values back by the
    // time the caller catches the exception.
    void do_command() override {
        Thread *self = Thread::origin_thread->current();
        seen_tx = self->current_transaction;
        seen_machine = self->current_machine;
        throw std::runtime_error("lost the spool");
    }
    // Static because the driver frees the transaction as the exception passes, so the test could
    // not read these from the object.
    static TransAction *seen_tx;
    static Machine *seen_machine;
};
TransAction *FailingRunCommand::seen_tx = nullptr;
Machine *FailingRunCommand::seen_machine = nullptr;

namespace {

// Builds the prefix the driver's traces carry, in the form GCC gives __PRETTY_FUNCTION__ for a
// static member of a class template. A change to the signature of CommandDriver::run has to be
// repeated here.
std::string driver_signature(const char *cmd) {
    return std::string(
               "static int CommandDriver<CMD>::run(MzStream&, Machine*, void*) [with CMD = ") +
           cmd + "]";
}

// A client stream and the daemon's end of one connection.
class DriverTest : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, and is also called by hand where one test needs
    // several fresh connections. Replacing client and daemon drops the previous pair.
    void SetUp() override {
        probe = Probe();
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(5000);
        b->setTimeout(5000);
        client = std::make_unique<MzStream>(a);
        daemon = std::make_unique<MzStream>(b);
        // An inbound transaction takes its command code from the stream's route flag, so the
        // daemon's end needs one before a driver runs.
        daemon->setRouteFlag(MZ_CMD_QUERY_JOBS);
    }
    // The tests share one thread, so a control still held here would carry over into the next
    // test.
    void TearDown() override { Thread::loseControl(); }

    // The client sends v as one record; the daemon is placed at it.
    void send(int v) {
        // The ASSERT macros return only from this helper. A failed send is recorded, but the
        // calling test goes on.
        client->encode();
        ASSERT_TRUE(client->route(v) && client->endofrecord(TRUE));
        daemon->decode();
        ASSERT_TRUE(daemon->skiprecord());
    }
    // Reads the next record the daemon wrote. Gives -1 if none arrives, which no test expects as
    // an answer.
    int answer() {
        client->decode();
        int a = -1;
        EXPECT_TRUE(client->skiprecord() && client->route(a));
        return a;
    }

    // A new fixture object is made for each test, so these counters start at 0. Calling SetUp
    // again does not reset them.
    Machine peer{"peer.example"};
    std::unique_ptr<MzStream> client, daemon;
};

TEST_F(DriverTest, RunsTheTransactionWithItsTracesAndCounts) {
    // The reference count traces are looked for below, so D_LOCKING has to be captured along with
    // D_ALWAYS.
    LogCapture log(D_ALWAYS | D_LOCKING);
    EchoMode mode;
    // EchoCommand answers its input plus one: 41 goes out and 42 comes back.
    send(41);
    EXPECT_EQ(1, CommandDriver<EchoCommand>::run(*daemon, &peer, &mode));
    EXPECT_EQ(42, answer());

    EXPECT_EQ(1, probe.constructed);
    EXPECT_EQ(1, probe.ran);
    EXPECT_EQ(1, probe.destroyed);  // the driver's release was the last
    EXPECT_EQ(&mode, probe.arg_seen);
    EXPECT_EQ(1, probe.control_in_do);
    EXPECT_EQ(0, Thread::hasControl());  // the driver gives the control up

    std::string sig = driver_signature("EchoCommand");
    EXPECT_TRUE(log.contains(sig + ": Transaction reference count incremented to 1\n"));
    EXPECT_TRUE(log.contains(sig + ": Transaction reference count decremented to 0\n"));

    // A successful run raises only the total; the failure count has to stay at 0.
    TransActionCounter &c = peer.transactionCounter();
    EXPECT_EQ(1, c.getData(TransActionCounter::TOTAL_IN));
    EXPECT_EQ(0, c.getData(TransActionCounter::FAILED_IN));
}

// The driver gives 1 only if the result flag is 1 and the stream still has its connection. The
// failure counter follows the flag alone, so the lost connection gives result 0 but leaves
// FAILED_IN at 0.
TEST_F(DriverTest, ResultNeedsTheFlagAndTheConnection) {
    const struct {
        const char *what;
        bool fail;
        bool lose_connection;
        int result;
        int failed_in;
    } cases[] = {
        {"succeeds", false, false, 1, 0},
        {"result flag 0", true, false, 0, 1},
        {"connection lost, flag still 1", false, true, 0, 0},
    };
    for (const auto &t : cases) {
        // Each case needs a clean probe and an unused socket pair: one case destroys the client,
        // and the others leave an answer unread.
        SetUp();
        // A machine for each case, because the fixture's peer would add up the counts of all
        // three.
        Machine m("case.example");
        EchoMode mode;
        mode.fail = t.fail;
        int rc;
        if (t.lose_connection) {
            client.reset();  // the peer goes away before its request
            daemon->decode();
            rc = CommandDriver<CarelessCommand>::run(*daemon, &m, &mode);
            // A descriptor of -1 is how the stream shows that it lost its connection, the half of
            // the result the careless command does not report.
            EXPECT_EQ(-1, daemon->get_fd()) << t.what;
        } else {
            send(1);
            rc = CommandDriver<EchoCommand>::run(*daemon, &m, &mode);
        }
        EXPECT_EQ(t.result, rc) << t.what;
        EXPECT_EQ(1, m.transactionCounter().getData(TransActionCounter::TOTAL_IN)) << t.what;
        EXPECT_EQ(t.failed_in, m.transactionCounter().getData(TransActionCounter::FAILED_IN))
            << t.what;
        // Holds for every outcome: the driver's release frees the transaction whether the run
        // succeeded or not.
        EXPECT_EQ(probe.constructed, probe.destroyed) << t.what;
    }
}

TEST_F(DriverTest, RefusingFilterLogsAndDoesNotRun) {
    LogCapture log(D_ALWAYS | D_DAEMON | D_LOCKING);
    send(5);
    // The driver gives 1 although nothing ran: a refused sender is dealt with by validateFailure
    // and does not make the command fail.
    EXPECT_EQ(1, CommandDriver<RefusedCommand>::run(*daemon, &peer, nullptr));
    EXPECT_EQ(0, probe.ran);
    EXPECT_EQ(1, probe.validate_failures);
    EXPECT_EQ(1, probe.destroyed);
    EXPECT_TRUE(log.contains(std::string(dprintf_command()) +
                             ": Filter prevented transaction from executing.\n"));
    EXPECT_TRUE(log.contains(driver_signature("RefusedCommand") +
                             ": Transaction reference count decremented to 0\n"));
    // Counted as received, not as failed.
    EXPECT_EQ(1, peer.transactionCounter().getData(TransActionCounter::TOTAL_IN));
    // validateFailure leaves the result flag at 1, so the refusal does not reach the failure
    // counter.
    EXPECT_EQ(0, peer.transactionCounter().getData(TransActionCounter::FAILED_IN));
}

TEST_F(DriverTest, ClassChoosesTheControlAndTheDriverAlwaysGivesItUp) {
    send(1);
    EXPECT_EQ(1, CommandDriver<ReleasedCommand>::run(*daemon, &peer, nullptr));
    // 0 and not the initial -1, which proves that the command ran and ran without the control.
    EXPECT_EQ(0, probe.control_in_do);
    EXPECT_EQ(0, Thread::hasControl());
    // Takes the first answer off the client's stream before the connection is used again.
    answer();

    // Already holding the control before the driver does not keep it after.
    Thread::gainControl();
    // Here the control is already held when the driver starts. The driver does not restore that
    // state but ends with the control released.
    send(1);
    EXPECT_EQ(1, CommandDriver<EchoCommand>::run(*daemon, &peer, nullptr));
    EXPECT_EQ(1, probe.control_in_do);
    EXPECT_EQ(0, Thread::hasControl());
}

// The count goes to 1 for the driver, to 2 when the command keeps itself, and back to 1 at the
// driver's release. The test's own release brings it to 0 and deletes the object.
TEST_F(DriverTest, TransactionThatKeepsAReferenceOutlivesTheDriver) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    EchoMode mode;
    mode.keep = true;
    send(1);
    EXPECT_EQ(1, CommandDriver<EchoCommand>::run(*daemon, &peer, &mode));
    EXPECT_TRUE(log.contains(driver_signature("EchoCommand") +
                             ": Transaction reference count decremented to 1\n"));
    // Has to be an ASSERT: the lines below call through this pointer.
    ASSERT_NE(nullptr, probe.kept);
    EXPECT_EQ(0, probe.destroyed);
    EXPECT_EQ(1, probe.kept->display_ref());
    // The transaction is deleted inside this call, so probe.kept must not be used afterwards.
    EXPECT_EQ(0, probe.kept->rel_ref("kept"));
    EXPECT_EQ(1, probe.destroyed);
}

TEST_F(DriverTest, ConstructorExceptionPassesToTheCaller) {
    send(1);
    EXPECT_THROW(CommandDriver<ThrowingCommand>::run(*daemon, &peer, nullptr), std::runtime_error);
    // Construction comes before counting in the driver, so a transaction that was never built is
    // not counted as received.
    EXPECT_EQ(0, peer.transactionCounter().getData(TransActionCounter::TOTAL_IN));
    EXPECT_EQ(1, probe.destroyed);  // the base part was destroyed, the storage freed
}

// The thread's record names the running transaction and its peer, and a
// command that throws leaves it as it was before the run: the caller frees
// the transaction, and the record must not point at it then.
TEST_F(DriverTest, AThrowingCommandPutsTheThreadsRecordBack) {
    Thread *self = Thread::origin_thread->current();
    ASSERT_NE(nullptr, self);
    MzStream other_stream;
    // Stands in the record as the transaction already running and is never run itself. It lives on
    // the stack, so nothing may take and release a reference to it: a count returning to 0 would
    // delete it.
    EchoCommand outer(other_stream, nullptr);
    Machine outer_machine("outer.example");
    const struct {
        const char *what;
        TransAction *before_tx;
        Machine *before_machine;
        bool with_peer;
    } cases[] = {
        {"record empty, peer named", nullptr, nullptr, true},
        {"inside another run, peer named", &outer, &outer_machine, true},
        {"inside another run, no peer", &outer, &outer_machine, false},
    };
    for (const auto &t : cases) {
        self->current_transaction = t.before_tx;
        self->current_machine = t.before_machine;
        // Cleared for each case so that a value left by the previous one cannot satisfy the
        // checks.
        FailingRunCommand::seen_tx = nullptr;
        FailingRunCommand::seen_machine = nullptr;
        // Runs reExecute directly, without a driver. No reference is taken, and the object ends
        // with the loop body.
        FailingRunCommand tx(*daemon, t.with_peer ? &peer : nullptr);
        EXPECT_THROW(tx.reExecute(), std::runtime_error) << t.what;
        EXPECT_EQ(&tx, FailingRunCommand::seen_tx) << t.what;
        // Without a peer, reExecute names the machine the record already held, so the third case
        // sees outer_machine and not null.
        EXPECT_EQ(t.with_peer ? &peer : t.before_machine, FailingRunCommand::seen_machine)
            << t.what;
        EXPECT_EQ(t.before_tx, self->current_transaction) << t.what;
        EXPECT_EQ(t.before_machine, self->current_machine) << t.what;
        // Not finished: neither counted nor marked done.
        EXPECT_EQ(1, tx.executionState()) << t.what;
        // The count is raised after do_command and the state is cleared last, so an exception
        // skips both and the transaction could be run again.
        EXPECT_EQ(0, tx.executionCount()) << t.what;
    }

    // A run through the driver that returns puts the record back ...
    self->current_transaction = &outer;
    self->current_machine = &outer_machine;
    send(41);
    EXPECT_EQ(1, CommandDriver<EchoCommand>::run(*daemon, &peer, nullptr));
    EXPECT_EQ(42, answer());
    EXPECT_EQ(&outer, self->current_transaction);
    EXPECT_EQ(&outer_machine, self->current_machine);

    // ... and so does one that throws, the driver freeing the transaction
    // as the throw passes.
    int destroyed = probe.destroyed;
    send(1);
    EXPECT_THROW(CommandDriver<FailingRunCommand>::run(*daemon, &peer, nullptr),
                 std::runtime_error);
    EXPECT_EQ(destroyed + 1, probe.destroyed);
    EXPECT_EQ(&outer, self->current_transaction);
    EXPECT_EQ(&outer_machine, self->current_machine);

    // The thread's record outlives this test, while outer and outer_machine end with it. The
    // pointers have to be cleared before then.
    self->current_transaction = nullptr;
    self->current_machine = nullptr;
}

// A run that throws gives the control up as a run that returns does, with
// the control held before the driver or not: another thread waiting for it
// gets it.
TEST_F(DriverTest, AThrowingRunGivesTheControlUp) {
    // Both starting states matter, since a driver that restored the earlier state would pass the
    // first and fail the second.
    for (bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "control held before" : "no control before");
        if (held_before) Thread::gainControl();
        send(1);
        EXPECT_THROW(CommandDriver<FailingRunCommand>::run(*daemon, &peer, nullptr),
                     std::runtime_error);
        EXPECT_EQ(0, Thread::hasControl());

        std::promise<void> got;
        // ControlHold waits until the control is free, so the promise is fulfilled only if this
        // thread really gave it up.
        std::thread other([&got] {
            ControlHold control;
            got.set_value();
        });
        // A bounded wait turns a control that was never released into a failed check instead of a
        // test that hangs.
        bool in_time =
            got.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        Thread::loseControl();  // lets a thread still waiting go
        other.join();
        EXPECT_TRUE(in_time) << "the other thread never got the control";
    }
}

// ---------------------------------------------------------------------------
// The transaction bases

TEST(TransActionTest, StartsAsTheDriverExpects) {
    MzStream s;
    // Sender kind 3, receiver kind 2 and command code 0x19, which the checks below find again in
    // command() and routeFlag().
    s.setRouteFlag(0x32000019);
    Machine m("m");
    EchoCommand tx(s, &m);
    // A new transaction has no holder; whoever runs it takes the first reference. That also lets
    // this one live on the stack.
    EXPECT_EQ(0, tx.display_ref());
    EXPECT_EQ(1, tx.executionState());
    EXPECT_EQ(0, tx.executionCount());
    EXPECT_EQ(1, tx.resultFlag());
    EXPECT_EQ(nullptr, tx.driverArgument());
    EXPECT_EQ(&s, tx.stream());
    EXPECT_EQ(&m, tx.peerMachine());
    EXPECT_EQ(0x19, tx.command());
    EXPECT_EQ(0x32000019u, tx.routeFlag());  // the stream's flag
    EXPECT_EQ(194, tx.remoteVersion());
    EXPECT_EQ(nullptr, tx.specificationVector());
    EXPECT_EQ(0, tx.commandFilter());
    tx.setResultFlag(0);
    // Gives 1 and repairs the flag cleared on the line above, which is why a refused command is
    // not counted as failed.
    EXPECT_EQ(1, tx.validateFailure());
    EXPECT_EQ(1, tx.resultFlag());
}

TEST(TransActionTest, ReleaseBelowZeroEndsTheProcess) {
    // The statement runs in a child process, so the exit is seen here without ending the test
    // program. The first object goes from 1 to 0 normally; the second goes from 0 to -1 and ends
    // the child with code 1.
    EXPECT_EXIT(
        {
            MzStream s;
            EchoCommand *tx = new EchoCommand(s, nullptr);
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);  // deleted here ...
            EchoCommand *again = new EchoCommand(s, nullptr);
            again->rel_ref(nullptr);  // ... and this one was never held
        },
        testing::ExitedWithCode(1), "Transaction reference count below 0");
}

// An order that writes one string and reads nothing back.
class NoteOut : public OutboundTransAction {
  public:
    NoteOut(int code, const char *text)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _text(text) {}
    // Writes only the payload; executeCommand has already written the command code to the same
    // record.
    void do_command() override { _result = _stream->route(_text) && _stream->endofrecord(TRUE); }

  private:
    string _text;
};

TEST(OutboundTransActionTest, RouteFlagIsComposedFromCodeAndLevels) {
    const struct {
        // The flag is upper in bits 28-31, lower in bits 24-27 and code in bits 0-23. For code 109
        // (0x6d) with levels 3 and 2 that gives 0x3200006d. Parts that are too wide are cut and
        // must not spill into their neighbours.
        int code, upper, lower;
        uint32_t flag;
    } cases[] = {
        {3, 3, 2, 0x32000003u},    {0x1f, 2, 1, 0x2100001fu},
        {109, 3, 2, 0x3200006du},  {0x12345678, 0, 0, 0x00345678u},  // only 24 bits of the code
        {5, 1, 0x1f, 0x1f000005u},  // only 4 bits of the lower level
        {0, 8, 2, 0x82000000u},
    };
    for (const auto &c : cases) {
        NoteOut tx(c.code, "");
        tx.setRouteLevels(c.upper, c.lower);
        EXPECT_EQ(c.flag, tx.routeFlag()) << c.code;
    }
}

TEST(OutboundTransActionTest, ExecuteWritesTheCodeThenThePayload) {
    // Memory the first stream writes and the second reads, in place of a connection. The inner
    // scope ends the writer before the reader starts.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        NoteOut tx(MZ_CMD_JOB_STATUS, "hello");
        tx.setRouteLevels(2, 3);
        EXPECT_EQ(1, tx.executeCommand(&out));
        // executeCommand also puts the transaction's route flag on the stream, so the objects are
        // encoded for the right receiver.
        EXPECT_EQ(tx.routeFlag(), out.routeFlag());
        EOTCmd eot;
        EXPECT_EQ(1, eot.executeCommand(&out));
    }
    MzStream in(&block, 1);
    int code = -1;
    string text;
    EXPECT_TRUE(in.route(code));
    EXPECT_EQ(MZ_CMD_JOB_STATUS, code);
    EXPECT_TRUE(in.route(text));
    EXPECT_EQ(string("hello"), text);
    EXPECT_TRUE(in.skiprecord() && in.route(code));
    EXPECT_EQ(0, code);  // the end of the batch, in a record of its own
    // The writing stream allocated this buffer and left it to the caller, so it is freed here,
    // after the last read.
    free(block.dptr);

    NoteOut tx(7, "x");
    // Without a stream the command reports failure instead of running.
    EXPECT_EQ(0, tx.executeCommand(nullptr));
}

TEST(OutboundTransActionTest, BaseRetriesUpToItsLimit) {
    NoteOut tx(7, "x");
    EXPECT_EQ(int(OutboundTransAction::DEFAULT_RETRY_LIMIT), tx.retryLimit());
    // With a limit of 2, attempts 1 and 2 are allowed and 3 is refused. The refused attempt is
    // still recorded, so retryCount gives 3.
    tx.setRetryLimit(2);
    EXPECT_EQ(1, tx.reInit(1));
    EXPECT_EQ(1, tx.reInit(2));
    EXPECT_EQ(0, tx.reInit(3));
    EXPECT_EQ(3, tx.retryCount());
    // A limit of 0 means no retry at all.
    tx.setRetryLimit(0);
    EXPECT_EQ(0, tx.reInit(1));
}

// ---------------------------------------------------------------------------
// Command table, counters, endpoint identity

TEST(CommandTableTest, RegisteredCodesOnly) {
    CommandTable t;
    // Codes are used as indexes, so the table has to reach one past MZ_CMD_POWER_STATUS.
    EXPECT_GE(t.size(), MZ_CMD_POWER_STATUS + 1);
    EXPECT_EQ(1,
              t.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs", CommandDriver<EchoCommand>::run));
    EXPECT_EQ(1, t.registerCommand(MZ_CMD_POWER_STATUS, nullptr, CommandDriver<EchoCommand>::run));
    const struct {
        int code;
        const char *why;
    } refused[] = {{0, "the end of a batch"},
                   {-1, "negative"},
                   {t.size(), "past the table"},
                   {1 << 30, "far out"}};
    for (const auto &r : refused) {
        // A refused code must also leave no entry behind, which the lookup after it checks.
        EXPECT_EQ(0, t.registerCommand(r.code, "x", CommandDriver<EchoCommand>::run)) << r.why;
        EXPECT_EQ(nullptr, t.lookup(r.code)) << r.why;
    }
    // An entry without a driver could not be run, so it is refused even though the code itself is
    // valid.
    EXPECT_EQ(0, t.registerCommand(MZ_CMD_JOB_NEW, "JobNew", nullptr));
    EXPECT_EQ(nullptr, t.lookup(MZ_CMD_JOB_NEW));

    ASSERT_NE(nullptr, t.lookup(MZ_CMD_QUERY_JOBS));
    EXPECT_EQ(CommandDriver<EchoCommand>::run, t.lookup(MZ_CMD_QUERY_JOBS)->driver);
    EXPECT_STREQ("QueryJobs", t.name(MZ_CMD_QUERY_JOBS));
    EXPECT_STREQ(transaction_name(MZ_CMD_POWER_STATUS),
                 t.name(MZ_CMD_POWER_STATUS));  // the code's own name
}

TEST(TransActionCounterTest, CountsAddUpAcrossMachines) {
    Machine *a = new Machine("count-a.example");
    Machine *b = new Machine("count-b.example");
    ASSERT_EQ(1, Machine::add_machine(a));
    ASSERT_EQ(1, Machine::add_machine(b));
    a->transactionCounter().incrData(TransActionCounter::TOTAL_IN);
    a->transactionCounter().incrData(TransActionCounter::TOTAL_IN);
    b->transactionCounter().incrData(TransActionCounter::TOTAL_IN);
    b->transactionCounter().incrData(TransActionCounter::FAILED_OUT);

    TransActionCounter total;
    Machine::get_transaction_data(&total);
    // Only a lower bound, because the total covers every machine in the process-wide list and
    // other tests may have added some.
    EXPECT_GE(total.getData(TransActionCounter::TOTAL_IN), 3);
    EXPECT_GE(total.getData(TransActionCounter::FAILED_OUT), 1);

    // Adding up just the two machines gives exact values: TOTAL_IN is 2 + 1 = 3 and FAILED_OUT is
    // 1. A null counter adds nothing.
    TransActionCounter sum;
    sum.accumData(a->transactionCounter());
    sum.accumData(&b->transactionCounter());
    sum.accumData(nullptr);
    const int expected[TransActionCounter::COUNT_TYPES] = {0, 0, 3, 0, 0, 1};
    for (int i = 0; i < TransActionCounter::COUNT_TYPES; i++)
        EXPECT_EQ(expected[i], sum.getData(i)) << i;
    // An index past the six values above reads as 0.
    EXPECT_EQ(0, sum.getData(6));
    // Takes both out of the shared list so that totals read later do not include them.
    Machine::remove_machine(a);
    Machine::remove_machine(b);
}

TEST(ListenInfoTest, InetIdentityIsBuiltOnce) {
    InetListenInfo info(9614);
    EXPECT_EQ(string("port 9614"), info.identity());
    // Changing the port after the identity was asked for must not change the text, which names the
    // endpoint as it was set up.
    info.port = 9999;
    EXPECT_EQ(string("port 9614"), info.identity());
    info.close();  // nothing open: nothing to do

    UnixListenInfo unix_info("/tmp/x/sock");
    EXPECT_EQ(string("path /tmp/x/sock"), unix_info.identity());
}

TEST(ListenInfoTest, UnixSocketAdmitsRootItsDaemonAndItsOwner) {
    uid_t me = geteuid();
    // The offsets keep the three ids apart, and neither derived id is root's for an ordinary user.
    uid_t stranger = me + 4242;
    uid_t owner = me + 77;
    UnixListenInfo plain("/tmp/x/a");
    UnixListenInfo owned("/tmp/x/b", owner, gid_t(-1));
    const struct {
        UnixListenInfo *info;
        uid_t uid;
        bool allowed;
    } cases[] = {
        {&plain, 0, true},          {&plain, me, true},    {&plain, stranger, false},
        {&plain, uid_t(-1), false}, {&owned, owner, true}, {&owned, stranger, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.allowed, c.info->peerAllowed(c.uid))
            << c.info->identity().data() << " uid " << c.uid;
}

}  // namespace
