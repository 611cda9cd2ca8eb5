// The log lines of jobs, steps and machines: reference counts, step locks,
// messages locks and the state change line, read back through a capturing
// printer.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "testing/LogCapture.h"
#include "coremz/model/Machine.h"
#include "coremz/wire/MzStream.h"

namespace {

// The attribute needs a declaration of its own, as GCC does not take it on a definition; with it
// the compiler checks the arguments against the format.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Writes at most 1023 characters and a terminator, so longer text is cut, not overrun.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Keeps the lines that hold part anywhere, in the order logged. "REF(JOB)" thus finds both the
// "+REF" and the "-REF" lines, while "-REF(STEP)" finds releases alone.
std::vector<std::string> matching(LogCapture &log, const std::string &part) {
    std::vector<std::string> out;
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// Gives the pointer as printf's %p does; the job lines must print it the same way to match.
std::string address(const void *p) { return fmt("%p", p); }

// Checks for leaks around each test: the number of live Context objects after the body must equal
// the number before it. A test that forgets its last rel_ref fails here even when its log lines
// are right.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// The job comes back with a count of 0, so the caller's first get_ref makes it 1 and the matching
// last rel_ref frees it. Its host and number give the "sched1.example.12" seen in the expected
// lines.
Job *small_job() {
    Job *j = new Job();
    j->schedd_host = "sched1.example";
    j->number = 12;
    return j;
}

TEST_F(TraceTest, JobCountsNameTheJobItsAddressAndTheLabel) {
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    Job *j = small_job();
    // Built while the job exists, since the last expected line is compared after the job is freed
    // and j may no longer be followed.
    std::string who = "sched1.example.12(" + address(j) + ")";
    EXPECT_EQ(j->get_ref("holder A"), 1);
    // A null label is allowed and is written as NULL.
    EXPECT_EQ(j->get_ref(nullptr), 2);
    EXPECT_EQ(j->rel_ref(nullptr), 1);
    EXPECT_EQ(j->rel_ref("holder A"), 0);  // the job is gone now
    std::vector<std::string> want = {
        "+REF(JOB): " + who + ": count incremented to 1, label holder A.\n",
        "+REF(JOB): " + who + ": count incremented to 2, label NULL.\n",
        "-REF(JOB): " + who + ": count decremented to 1, label NULL.\n",
        // the last line still names the job after it was freed
        "-REF(JOB): " + who + ": count decremented to 0, label holder A.\n",
    };
    EXPECT_EQ(matching(log, "REF(JOB)"), want);
}

TEST_F(TraceTest, StepCountsNameTheStepIdAndTheHoldersSignature) {
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    Job *j = small_job();
    j->get_ref("test");
    Step *s = new JobStep();
    // Set before addStep, because the line logged when the list takes its reference already
    // carries the full step id, ending in .3.
    s->number = 3;
    j->addStep(s);  // the job's step list takes a reference
    EXPECT_EQ(s->display_ref(), 1);
    s->get_ref("test");
    s->rel_ref("test");
    std::vector<std::string> lines = matching(log, "REF(STEP)");
    // One line for the list's reference and two for the pair taken here. It must hold before the
    // lines are indexed. The rfind below, started at position 0, tests for a prefix.
    ASSERT_EQ(lines.size(), 3u);
    // The list's reference is labelled with the signature of the
    // operation that took it.
    EXPECT_EQ(lines[0].rfind("+REF(STEP): sched1.example.12.3: count incremented to 1, label ", 0),
              0u)
        << lines[0];
    // Only fragments of the label are checked, so the exact spelling of the signature is left
    // open.
    EXPECT_NE(lines[0].find("ContextList"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("::"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "+REF(STEP): sched1.example.12.3: count incremented to 2, label test.\n");
    EXPECT_EQ(lines[2], "-REF(STEP): sched1.example.12.3: count decremented to 1, label test.\n");
    j->rel_ref("test");  // frees the job and, with its list, the step
    lines = matching(log, "-REF(STEP)");
    // The capture still holds the earlier lines, so this finds the release down to 1 from above
    // and the final one down to 0.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("count decremented to 0, label "), std::string::npos) << lines[1];
}

TEST_F(TraceTest, CountTracesNeedTheirDebugFlags) {
    // Job lines need D_REFCOUNT; machine lines need D_REFCOUNT and D_MACHINE together, so
    // D_MACHINE alone yields neither.
    struct Case {
        uint64_t flags;
        bool job_lines;
        bool machine_lines;
    } cases[] = {
        {D_ALWAYS, false, false},
        {D_ALWAYS | D_REFCOUNT, true, false},
        {D_ALWAYS | D_MACHINE, false, false},
        {D_ALWAYS | D_REFCOUNT | D_MACHINE, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Made anew for each case, so its flags and lines belong to that case alone.
        LogCapture log(c.flags);
        Job *j = small_job();
        j->get_ref("t");
        j->rel_ref("t");
        Machine *m = new Machine("node3.example");
        m->get_ref("t");
        m->rel_ref("t");
        // Two lines are the one increment and the one decrement.
        EXPECT_EQ(matching(log, "REF(JOB)").size(), c.job_lines ? 2u : 0u);
        std::vector<std::string> machine = matching(log, "REF(MACHINE)");
        if (c.machine_lines) {
            std::vector<std::string> want = {
                "+REF(MACHINE): node3.example: count incremented to 1, label t.\n",
                "-REF(MACHINE): node3.example: count decremented to 0, label t.\n"};
            EXPECT_EQ(machine, want);
        } else {
            EXPECT_TRUE(machine.empty());
        }
    }
}

TEST_F(TraceTest, StepLockLinesCarryTheirNumbersAndTheLockValue) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    Job *j = small_job();
    j->get_ref("test");
    Step *s = new JobStep();
    s->number = 0;
    j->addStep(s);
    // The value reads 1 while the lock is free and 0 while it is held for write. A single reader
    // leaves it at 1, so the read sequence shows 1, 1, 1 where the write sequence shows 1, 0, 0.
    // The same contextUnLock ends both kinds.
    s->contextLock(nullptr);
    s->contextUnLock(nullptr);
    s->contextReadLock(nullptr);
    s->contextUnLock(nullptr);
    std::vector<std::string> want = {
        "virtual void Step::contextLock(MzStream*)-1626: Attempting to lock Step "
        "sched1.example.12.0 for write, value = 1\n",
        "virtual void Step::contextLock(MzStream*): Got Step write lock, value = 0\n",
        "virtual void Step::contextUnLock(MzStream*)-1640: Releasing lock on Step "
        "sched1.example.12.0 , value = 0\n",
        "virtual void Step::contextReadLock(MzStream*)-1633: Attempting to lock Step "
        "sched1.example.12.0 for read, value = 1\n",
        "virtual void Step::contextReadLock(MzStream*): Got Step read lock, value = 1\n",
        "virtual void Step::contextUnLock(MzStream*)-1640: Releasing lock on Step "
        "sched1.example.12.0 , value = 1\n",
    };
    EXPECT_EQ(matching(log, "Step::context"), want);
    j->rel_ref("test");
}

TEST_F(TraceTest, NullStepOnlyWritesItsLine) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    // Called through the class with the step as first argument, since a null step has no object to
    // call on.
    Step::contextLock(nullptr, nullptr);
    Step::contextReadLock(nullptr, nullptr);
    Step::contextUnLock(nullptr, nullptr);
    std::vector<std::string> want = {
        "virtual void Step::contextLock(MzStream*): Attempt to lock null Step exclusive at line "
        "1626\n",
        "virtual void Step::contextReadLock(MzStream*): Attempt to lock null Step shared at line "
        "1633\n",
        "virtual void Step::contextUnLock(MzStream*): Attempt to release lock on null Step at line "
        "1640\n",
    };
    // Compares the whole capture, so a "Got" line or any other extra output would fail the test.
    EXPECT_EQ(log.lines(), want);
}

// The step lock lines written while a job is routed with a route flag.
std::vector<std::string> step_lock_lines_when_routed(uint32_t flag) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    Job *j = small_job();
    j->get_ref("test");
    j->addStep(new JobStep());
    datum block{nullptr, 0};
    {
        // The inner scope ends the stream, which was given block's address, before the buffer is
        // freed.
        MzStream out(&block, 0);
        out.setRouteFlag(flag);
        // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(Element::route_encode(out, j));
    }
    std::free(block.dptr);
    j->rel_ref("test");
    return matching(log, "Step::context");
}

TEST_F(TraceTest, HistoryRoutingTakesNoStepLock) {
    // A read lock and its release; none for the history writer.
    std::vector<std::string> normal = step_lock_lines_when_routed(0);
    // Fatal on a mismatch, as the checks below index the lines.
    ASSERT_EQ(normal.size(), 3u);
    EXPECT_NE(normal[0].find("Attempting to lock Step sched1.example.12.0 for read"),
              std::string::npos);
    EXPECT_NE(normal[1].find("Got Step read lock"), std::string::npos);
    EXPECT_NE(normal[2].find("Releasing lock on Step sched1.example.12.0 "), std::string::npos);
    EXPECT_TRUE(step_lock_lines_when_routed(Step::HISTORY_ROUTE_FLAG).empty());
}

TEST_F(TraceTest, MessagesLockLinesNameTheOperation) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    // Lives on the stack without a job or a reference, and is gone before TearDown counts the live
    // objects.
    JobStep s;
    s.setMessages("a");
    s.messages("b");
    string out;
    // Copies the text out before the clear, so out still reads "ab" at the end: "a" was set, then
    // "b" appended.
    s.getMessages(out);
    s.clearMessages();
    std::vector<std::string> want = {
        "void Step::setMessages(const String&): Attempting to get messages lock, value = 1\n",
        "void Step::setMessages(const String&): Got messages lock, value = 0\n",
        "void Step::setMessages(const String&): Releasing messages lock, value = 0\n",
        "void Step::messages(const String&): Attempting to get messages lock, value = 1\n",
        "void Step::messages(const String&): Got messages lock, value = 0\n",
        "void Step::messages(const String&): Releasing messages lock, value = 0\n",
        "const String& Step::getMessages(String&): Getting read lock of messages lock, value = 1\n",
        "const String& Step::getMessages(String&): Got messages lock for read, value = 1\n",
        "const String& Step::getMessages(String&): Releasing messages lock, value = 1\n",
        "void Step::clearMessages(): Attempting to get messages lock, value = 1\n",
        "void Step::clearMessages(): Got messages lock, value = 0\n",
        "void Step::clearMessages(): Releasing messages lock, value = 0\n",
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(out, "ab");
}

TEST_F(TraceTest, StateChangeLineNamesOldCurrentAndNewStates) {
    LogCapture log(D_ALWAYS);
    Job *j = small_job();
    j->get_ref("test");
    Step *s = new JobStep();
    s->number = 1;
    j->addStep(s);
    // Both states are assigned directly, which logs nothing. The first change then prints Idle,
    // Pending, Starting; it also moves each state back one place, so the second prints Pending,
    // Starting, Running.
    s->previous_state = Step::IDLE;
    s->state_code = Step::PENDING;
    s->changeState(Step::STARTING);
    s->changeState(Step::RUNNING);
    std::vector<std::string> want = {
        "MZ: Step sched1.example.12.1: state change Idle(old)->Pending(cur)->Starting(new)\n",
        "MZ: Step sched1.example.12.1: state change Pending(old)->Starting(cur)->Running(new)\n",
    };
    EXPECT_EQ(matching(log, "state change"), want);
    j->rel_ref("test");
}

}  // namespace
