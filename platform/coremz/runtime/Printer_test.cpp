/*
 * Exercises the printers, the log buffer, the message catalog and the exception routine through
 * their public interfaces. Many tests put a capturing output under a Printer, log through it
 * directly or as the default printer, and compare the captured lines; the log file tests read real
 * files back from a temporary directory. The default printer and the open catalog are shared by
 * the whole process, so tests that change them in this process put them back. Declaration order
 * matters: captured lines first, then the printer, then the scope that installs it, since
 * destruction runs in reverse.
 */
#include "coremz/runtime/Printer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

namespace {

// Keeps every text it is given.
class CaptureObj : public PrinterObj {
  public:
    // The vector stays with the test and must outlive this object. A Printer deletes its output,
    // so captured lines are kept outside it.
    explicit CaptureObj(std::vector<std::string> *lines) : _lines(lines) {}
    int open(const char *) override { return 0; }
    // Owns text, as PrinterObj::writeText demands. The length is read before the delete, and the
    // copy is made from a C string, so it would end at a NUL inside the text.
    int writeText(string *text) override {
        int n = text->length();
        _lines->push_back(text->data());
        delete text;
        return n;
    }
    int dcopy(const char *) override { return -1; }
    const string &getName() override { return _name; }

  private:
    std::vector<std::string> *_lines;
    string _name{"capture"};
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newlines are removed and a final newline adds no empty element: "a\nb\n" gives two lines. A
// last line without a newline still counts.
std::vector<std::string> splitLines(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

class TempDir {
  public:
    // mkdtemp replaces the X's in tmpl in place, so the array must be writable. On failure _path
    // stays empty, which ok() reports and the destructor checks.
    TempDir() {
        char tmpl[] = "/tmp/printer_test.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d) _path = d;
    }
    // rmdir removes only an empty directory, so a test that creates a file under another name must
    // add it to this list, or the directory stays behind. Unlinking a name that was not created
    // just fails.
    ~TempDir() {
        if (_path.empty()) return;
        // Small flat directory: remove its files, then itself.
        for (const char *f : {"log", "log.old", "test.msg", "test.cat"})
            unlink((_path + "/" + f).c_str());
        rmdir(_path.c_str());
    }
    std::string file(const char *name) const { return _path + "/" + name; }
    bool ok() const { return !_path.empty(); }

  private:
    std::string _path;
};

// Makes p the default printer for the scope of a test.
class DefaultPrinterScope {
  public:
    // The current default is saved in the initializer, before the body replaces it. Scopes nest:
    // an inner one saves the printer of the outer one and gives it back. Declare the scope after
    // p, so that p is no longer the default when it is destroyed.
    explicit DefaultPrinterScope(Printer *p) : _saved(Printer::defPrinter()) {
        Printer::setDefPrinter(p);
    }
    ~DefaultPrinterScope() { Printer::setDefPrinter(_saved); }

  private:
    Printer *_saved;
};

// Group 1 is the text after the header. The dot does not match a newline, so a line must be passed
// without its own.
const std::regex kHeaderLine(R"(^\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");

// Uses the printer that exists before any is set, so it depends on earlier tests restoring the
// default they found.
TEST(PrinterTest, DefaultPrinterWritesAlwaysLinesToStderr) {
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    testing::internal::CaptureStderr();
    dprintfx(D_ALWAYS, "hello %d\n", 5);
    dprintfx(D_LOCKING, "not shown\n");
    // Positional conversions pick their arguments by number: "b" is argument 1 and "a" is argument
    // 2, so the line reads "a-b".
    dprintfx(D_ALWAYS | D_NOHEADER, "%2$s-%1$s\n", "b", "a");
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = splitLines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kHeaderLine)) << lines[0];
    EXPECT_EQ(m[1], "hello 5");
    EXPECT_EQ(lines[1], "a-b");
}

TEST(PrinterTest, CategoriesDecideWhatIsWritten) {
    struct Case {
        uint64_t flags, mask;
        bool written;
    } cases[] = {
        {D_ALWAYS, D_ALWAYS, true},
        {D_ALWAYS, D_LOCKING, false},
        {D_ALWAYS | D_LOCKING, D_LOCKING, true},
        {D_LOCKING, D_ALWAYS | D_LOCKING, true},
        {D_ALWAYS, D_NOHEADER | D_LOCKING, false},  // a modifier is no category
        {D_ALWAYS, D_NLS | D_NOHEADER, true},       // no category counts as D_ALWAYS
        {D_LOCKING, D_NLS | D_NOHEADER, false},
        {D_ALL, D_NLS | D_STREAM, true},
        {D_ALWAYS | D_NLS, D_NLS | D_STREAM, false},  // D_NLS in the flags enables nothing
        {D_SANDBOX, D_SANDBOX | D_NOHEADER, true},    // high bits
        {0, D_ALWAYS, false},
    };
    // Each case is checked four ways: a direct print, isSet, the default printer's quick check and
    // the two dprintfx forms. All must agree.
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        Printer p(new CaptureObj(&lines), c.flags);
        p.print(c.mask, "x\n");
        EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << std::hex << c.flags << " " << c.mask;
        EXPECT_EQ(p.isSet(c.mask), c.written);
        // Ends with each pass, before p and its captured lines are destroyed.
        DefaultPrinterScope scope(&p);
        EXPECT_EQ(dprintf_flag_is_set(c.mask), c.written);
        // Through the default printer, both forms: the arguments of a line
        // it does not route are not evaluated.
        int evaluated = 0;
        // Counts its evaluations and returns the count, so a printed value also tells which call
        // evaluated it.
        auto arg = [&evaluated] { return ++evaluated; };
        dprintfx(c.mask, "y%d\n", arg());
        // D_NLS is added because this form takes a set and a message number. The expected "z2"
        // comes from the default text.
        dprintfx(c.mask | D_NLS, 99, 9999, "z%d\n", arg());
        // A routed case has three lines: one from p.print above and one from each dprintfx form.
        // Otherwise none may arrive.
        ASSERT_EQ(lines.size(), c.written ? 3u : 0u) << std::hex << c.flags << " " << c.mask;
        EXPECT_EQ(evaluated, c.written ? 2 : 0) << std::hex << c.flags << " " << c.mask;
        if (c.written) {
            // "z2" means that the argument was evaluated once in each call; a second evaluation
            // within one call would give a higher number.
            EXPECT_NE(lines[2].find("z2"), std::string::npos) << lines[2];
        }
    }
}

TEST(PrinterTest, SilentAndDisabledPrintersWriteNothing) {
    Printer silent(nullptr, D_ALWAYS);
    silent.print(D_ALWAYS, "nowhere\n");
    // The debug flags hold D_ALWAYS, but without an output a line has nowhere to go, so the
    // category does not count as set.
    EXPECT_FALSE(silent.isSet(D_ALWAYS));
    EXPECT_EQ(silent.get_fp(), nullptr);

    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), D_ALWAYS);
    DefaultPrinterScope scope(&p);
    dprintfx(D_ALWAYS, "before\n");
    p.disablePrint();
    dprintfx(D_ALWAYS, "after\n");
    // The catalog form must respect disablePrint too, not just the plain form.
    dprintfx(D_ALWAYS | D_NLS, 28, 1, "%1$s: after\n", "prog");
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("before"), std::string::npos);

    // Replaces the default inside the scope. The scope's destructor still puts back the printer it
    // saved at the start, not p.
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    dprintfx(D_ALWAYS, "dropped\n");  // must not crash without a printer
}

TEST(PrinterTest, WhatTheDefaultPrinterRoutesChangesTakeEffectAtOnce) {
    // Lines of a category the default printer does not route are dropped
    // before its lock; turning a category on, a buffer or an output must
    // take effect for the next line.
    std::vector<std::string> lines;
    Printer p(nullptr, D_ALWAYS);
    DefaultPrinterScope scope(&p);
    // The flag is on but p has no output. setOutput below must change the answer without any
    // change of the flags.
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));  // no output yet
    p.setOutput(new CaptureObj(&lines));
    dprintfx(D_ALWAYS, "one\n");
    dprintfx(D_LOCKING, "dropped\n");
    p.setDebugFlags(D_ALWAYS | D_LOCKING);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
    dprintfx(D_LOCKING, "two\n");
    p.setDebugFlags(D_ALWAYS);
    dprintfx(D_LOCKING, "dropped again\n");
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("two"), std::string::npos);

    // A buffer that keeps D_FULLDEBUG lines routes them too.
    p.setBufferFlags(D_FULLDEBUG);
    // The buffer flags alone route nothing while the size is 0; with a size above 0, D_FULLDEBUG
    // counts as set although the debug flags lack it.
    p.setBufferSize(4096);
    EXPECT_TRUE(dprintf_flag_is_set(D_FULLDEBUG));

    // Another default printer: its own categories, at once.
    std::vector<std::string> other_lines;
    Printer q(new CaptureObj(&other_lines), D_ALWAYS | D_NEGOTIATE);
    {
        // Saves p as the printer to return to. When the block ends p is the default again, and its
        // present flags must count, including those set while it was not the default.
        DefaultPrinterScope inner(&q);
        dprintfx(D_NEGOTIATE, "three\n");
        EXPECT_FALSE(dprintf_flag_is_set(D_FULLDEBUG));
        // A change of the printer that is no longer the default changes
        // nothing for the default.
        p.setDebugFlags(D_ALL);
        // p now has D_ALL, but q is the default and routes just D_ALWAYS and D_NEGOTIATE.
        EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    }
    EXPECT_EQ(other_lines.size(), 1u);
    // The D_ALL given to p inside the block takes effect once p is the default again.
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));  // p again, with D_ALL
}

TEST(PrinterTest, TermlogEchoesToStderr) {
    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), D_ALWAYS);
    testing::internal::CaptureStderr();
    // D_NOHEADER keeps the time stamp out, so both the echo and the captured lines can be compared
    // exactly.
    p.print(D_ALWAYS | D_TERMLOG | D_NOHEADER, "both\n");
    p.print(D_ALWAYS | D_NOHEADER, "log only\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "both\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"both\n", "log only\n"}));
}

// A text printed as it stands comes out as print(mask, "%s", text) prints
// it, through every route: written to a file without a copy, with a header,
// into the log buffer, dropped; only its n bytes are read.
TEST(PrinterTest, ATextPrintedAsItStandsIsWhatItsFormattedPrintGives) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 3 MiB, far more than a usual stdio buffer, to cover the path for large listings.
    const std::string big(3u << 20, 'x');
    const char cut[] = "abcdef";  // the first three bytes only
    struct Case {
        const char *name;
        uint64_t mask;
        const char *text;
        size_t n;
    } cases[] = {
        {"plain to the file", D_ALWAYS | D_NOHEADER, "one\ntwo\n", 8},
        {"with its header", D_ALWAYS, "headed\n", 7},
        {"a listing's size", D_ALWAYS | D_NOHEADER, big.data(), big.size()},
        {"buffered", D_LOCKING | D_NOHEADER, "kept\n", 5},
        {"dropped", D_STREAM | D_NOHEADER, "never\n", 6},
        {"nothing", D_ALWAYS | D_NOHEADER, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected, got;
        // Runs the formatted print first and the unformatted one second, each on a fresh file, so
        // that the two results can be compared whole.
        for (bool as_is : {false, true}) {
            const std::string path = dir.file("log");
            unlink(path.c_str());
            FILE *fp = fopen(path.c_str(), "w");
            ASSERT_NE(nullptr, fp);
            {
                // The printer did not open fp itself and so does not close it. The block destroys
                // the printer first, and fclose follows.
                Printer p(new PrinterToFile(fp, "file", 1), D_ALWAYS);
                // With D_LOCKING among the buffer flags, a D_LOCKING line goes to memory. D_STREAM
                // is in neither set of flags, which makes the "dropped" case.
                p.setBufferSize(64);
                p.setBufferFlags(D_LOCKING);
                // "%s" needs a terminated string, so the n bytes are copied into one for the
                // formatted print.
                std::string text(c.text, c.n);
                if (as_is)
                    p.printText(c.mask, c.text, c.n);
                else
                    p.print(c.mask, "%s", text.c_str());
                // Brings the buffered case into the file. In the other cases the buffer is empty,
                // the call returns -4 and writes nothing.
                p.dumpLogsToFile();
            }
            fclose(fp);
            (as_is ? got : expected) = readFile(path);
        }
        // The headers' clock may turn between the two.
        const std::regex stamp(R"(\d\d/\d\d \d\d:\d\d:\d\d )");
        // Compared inside EXPECT_TRUE so that a mismatch prints just the first 200 characters of
        // each text instead of 3 MiB.
        EXPECT_TRUE(std::regex_replace(expected, stamp, "T ") ==
                    std::regex_replace(got, stamp, "T "))
            << expected.substr(0, 200) << "\n---\n"
            << got.substr(0, 200);
    }
    // Through the default printer, no byte past n.
    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), D_ALWAYS);
    DefaultPrinterScope scope(&p);
    dprintText(D_ALWAYS | D_NOHEADER, cut, 3);
    // D_LOCKING is not among the flags of p, so just the first call may leave a line.
    dprintText(D_LOCKING | D_NOHEADER, cut, 3);
    EXPECT_EQ(lines, std::vector<std::string>{"abc"});
}

TEST(PrinterTest, DprintfToBufFormatsWhateverTheFlags) {
    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), 0);  // nothing enabled
    DefaultPrinterScope scope(&p);
    string buf("old text");
    // The result replaces "old text" instead of being appended to it.
    dprintfToBuf(buf, D_NOHEADER, "%1$s has %2$d %3$s\n", "node", 3, "slots");
    EXPECT_EQ(buf, "node has 3 slots\n");
    dprintfToBuf(buf, 0, "with header\n");
    // The final newline is cut off because kHeaderLine does not match one. A mask of 0 asks for a
    // header, since D_NOHEADER is absent.
    EXPECT_TRUE(std::regex_match(std::string(buf.data(), buf.length() - 1), kHeaderLine))
        << buf.data();
    EXPECT_TRUE(lines.empty());
}

TEST(PrinterTest, DebugFlagNames) {
    struct Case {
        const char *text;
        uint64_t want;
        int unknown;
    } cases[] = {
        {"", D_ALWAYS, 0},
        {"D_LOCKING", D_ALWAYS | D_LOCKING, 0},
        {"D_ALWAYS D_LOCKING D_STREAM", D_ALWAYS | D_LOCKING | D_STREAM, 0},
        {"locking,Stream\tD_fulldebug", D_ALWAYS | D_LOCKING | D_STREAM | D_FULLDEBUG, 0},
        {"all", D_ALL, 0},
        {"D_ALL", D_ALL, 0},
        {"D_NEGOTIATE", D_ALWAYS | D_SCHEDD, 0},  // names sharing a bit
        {"D_PERF_DETAIL D_SANDBOX", D_ALWAYS | D_PERF_DETAIL | D_SANDBOX, 0},
        {"D_NOSUCH D_LOCKING bogus", D_ALWAYS | D_LOCKING, 2},
        {"D_", D_ALWAYS, 1},
    };
    // Names are checked by the mask they produce. D_NEGOTIATE and D_SCHEDD are the same bit, so
    // either name gives the same flags, and a bare "D_" counts as one unknown name.
    for (const Case &c : cases) {
        MzPrinter p(nullptr, D_ALWAYS);
        EXPECT_EQ(p.set_debug_flags(c.text), c.unknown) << c.text;
        EXPECT_EQ(p.debugFlags(), c.want) << c.text;
    }
}

// ---- log file ---------------------------------------------------------------

TEST(PrinterLogTest, FullLogIsMovedAsideAtItsSizeLimit) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("log");
    // Reaching the limit exactly does not start a new log: 4 x 50 = 200 bytes fit, and a fifth
    // line would make 250, so the file is renamed before that line is written.
    Printer p(new PrinterToLog(log.c_str(), 200, 0), D_ALWAYS);
    // 50-byte lines: four fill the log exactly, the fifth starts a new one.
    auto line = [](int i) {
        char buf[64];
        snprintf(buf, sizeof buf, "line %02d %041d\n", i, 0);
        return std::string(buf);
    };
    // 5 for "line ", 2 digits, a blank, 41 digits and the newline make 50. The expected file
    // contents below depend on this.
    ASSERT_EQ(line(0).size(), 50u);
    for (int i = 0; i < 5; i++) p.print(D_ALWAYS | D_NOHEADER, "%s", line(i).c_str());
    EXPECT_EQ(readFile(log + ".old"), line(0) + line(1) + line(2) + line(3));
    EXPECT_EQ(readFile(log), line(4));
    for (int i = 5; i < 9; i++) p.print(D_ALWAYS | D_NOHEADER, "%s", line(i).c_str());
    // The previous ".old" is replaced by the next full log.
    EXPECT_EQ(readFile(log + ".old"), line(4) + line(5) + line(6) + line(7));
    EXPECT_EQ(readFile(log), line(8));
    // The cast is valid because p was built with a PrinterToLog and its output has not been
    // replaced.
    auto *out = static_cast<PrinterToLog *>(p.output());
    EXPECT_EQ(out->size(), 50);
    EXPECT_NE(p.get_fp(), nullptr);
}

TEST(PrinterLogTest, ExistingLogKeptOrTruncatedOnOpen) {
    struct Case {
        int trunc;
        const char *want;
    } cases[] = {{0, "earlier run\nnew line\n"}, {1, "new line\n"}};
    for (const Case &c : cases) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string log = dir.file("log");
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the log opens it.
        std::ofstream(log) << "earlier run\n";
        {
            Printer p(new PrinterToLog(log.c_str(), 0, c.trunc), D_ALWAYS);
            p.print(D_ALWAYS | D_NOHEADER, "new line\n");
        }
        EXPECT_EQ(readFile(log), c.want) << "trunc " << c.trunc;
    }
}

TEST(PrinterLogTest, SizeLimitCountsWhatTheFileHeldBefore) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("log");
    // 91 bytes with the newline. The 11 bytes printed below would make 102, above the limit of
    // 100, so the old contents move aside before the first new line is written.
    std::ofstream(log) << std::string(90, 'x') << "\n";
    Printer p(new PrinterToLog(log.c_str(), 100, 0), D_ALWAYS);
    p.print(D_ALWAYS | D_NOHEADER, "0123456789\n");
    EXPECT_EQ(readFile(log + ".old"), std::string(90, 'x') + "\n");
    EXPECT_EQ(readFile(log), "0123456789\n");
}

TEST(PrinterLogTest, UnopenableLogFallsBackToStderr) {
    PrinterToLog *out = new PrinterToLog("/nonexistent-dir/x/log", 0, 0);
    // Null shows that the open failed; the line printed below must then reach stderr. The object
    // belongs to p from the next line on.
    EXPECT_EQ(out->get_fp(), nullptr);
    Printer p(out, D_ALWAYS);
    testing::internal::CaptureStderr();
    p.print(D_ALWAYS | D_NOHEADER, "still seen\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still seen\n");
}

// ---- in-memory log buffer -----------------------------------------------------

TEST(PrinterBufferTest, BufferKeepsNewestLinesUntilDumped) {
    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), D_ALWAYS);
    EXPECT_EQ(p.dumpLogsToFile(), -3);  // disabled
    p.setBufferSize(30);
    EXPECT_EQ(p.dumpLogsToFile(), -4);  // empty
    // The buffer flags start as D_ALL, so with a size above 0 every category is routed, even if
    // the debug flags do not hold it.
    EXPECT_TRUE(p.isSet(D_LOCKING));    // buffered categories count as set
    p.setBufferFlags(D_LOCKING);
    EXPECT_FALSE(p.isSet(D_STREAM));

    p.print(D_LOCKING | D_NOHEADER, "lock 1\n");  // 7 bytes each
    p.print(D_ALWAYS | D_NOHEADER, "written\n");  // goes to the output, not the buffer
    p.print(D_STREAM | D_NOHEADER, "dropped\n");  // neither
    // Five lines of 7 bytes make 35, more than 30, so "lock 1" is pushed out and 28 bytes remain.
    for (int i = 2; i <= 5; i++) p.print(D_LOCKING | D_NOHEADER, "lock %d\n", i);
    ASSERT_EQ(lines, std::vector<std::string>{"written\n"});

    lines.clear();
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    // 30 bytes hold the newest four 7-byte lines, between two marker lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("4 buffered log lines"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "lock 2\n");
    EXPECT_EQ(lines[4], "lock 5\n");
    EXPECT_NE(lines[5].find("End of the buffered log lines"), std::string::npos);
    EXPECT_EQ(p.dumpLogsToFile(), -4);  // the dump empties the buffer

    // This line has 39 bytes. Instead of being dropped it is cut to its first 30, "a line longer
    // than the whole b", and so loses its newline.
    p.print(D_LOCKING | D_NOHEADER, "a line longer than the whole buffer is\n");
    lines.clear();
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    // The cut line between the two marker lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string("a line longer than the whole buffer is\n").substr(0, 30));

    p.print(D_LOCKING, "x\n");
    // Setting the size to 0 discards the line just buffered and disables the buffer, so the result
    // is -3 and not -4.
    p.setBufferSize(0);
    EXPECT_EQ(p.dumpLogsToFile(), -3);
}

TEST(PrinterBufferTest, DumpGoesToTheLogFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("log");
    std::ofstream(log) << "from before\n";
    MzPrinter p(nullptr, D_ALWAYS);
    // The last argument empties the file, so "from before" must not appear in any count below.
    ASSERT_EQ(p.openLog(log.c_str(), 0, 1024, 1), 0);
    EXPECT_EQ(p.bufferSize(), 1024);
    DefaultPrinterScope scope(&p);
    dprintfx(D_ALWAYS, "started\n");
    // D_FULLDEBUG is not a debug flag of p, but the buffer keeps every category by default, so the
    // line stays in memory until the dump.
    dprintfx(D_FULLDEBUG | D_NOHEADER, "detail %s\n", "kept in memory");
    EXPECT_EQ(splitLines(readFile(log)).size(), 1u);
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    std::vector<std::string> got = splitLines(readFile(log));
    // "started", a marker, the kept line and a marker, which puts the kept line at index 2.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "detail kept in memory");
    // The open fails, yet the buffer size of 0 is applied all the same, as the -3 below shows.
    EXPECT_EQ(p.openLog("/nonexistent-dir/log", 0, 0, 0), -1);
    EXPECT_EQ(p.dumpLogsToFile(), -3);
}

// ---- threads ------------------------------------------------------------------

TEST(PrinterThreadTest, ConcurrentWritersProduceWholeLines) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("log");
    FILE *fp = fopen(log.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The file printer gets no lock of its own: the Printer must keep lines whole.
    Printer p(new PrinterToFile(fp, "log", 0), D_ALWAYS);
    DefaultPrinterScope scope(&p);
    const int kThreads = 8, kLines = 400;
    const std::string pad(300, 'p');  // longer than one write of stdio's buffer half
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; i++) {
                // Alternates the plain and the catalog form, so that lines of both are in flight
                // at once. The regular expression below accepts the default text of either.
                if (i % 2)
                    dprintfx(D_ALWAYS, "thread %d line %d %s end\n", t, i, pad.c_str());
                else
                    dprintfx(D_ALWAYS | D_NLS, 99, 99, "thread %1$d line %2$d %3$s end\n", t, i,
                             pad.c_str());
            }
        });
    for (std::thread &th : threads) th.join();
    fflush(fp);
    std::vector<std::string> lines = splitLines(readFile(log));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Tied to the constants above: one digit for the thread allows at most 10 threads, and p{300}
    // must equal the length of pad.
    const std::regex whole(R"(^\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) p{300} end$)");
    std::vector<int> next(kThreads, 0);
    for (const std::string &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        // next[t] is the line number expected next from thread t. Lines of different threads may
        // come in any order, but those of one thread must count up from 0 without a gap.
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
        next[t] = i + 1;
    }
    // Deletes the file printer before fp is closed. p is still the default printer until the test
    // ends and must not hold a closed file.
    p.setOutput(nullptr);
    fclose(fp);
}

// A child forked while other threads log must be able to log and to drop
// the default printer (as spawned children do) without hanging on a lock
// some other thread held at the fork.
TEST(PrinterThreadTest, ForkedChildrenCanLogWhileOthersLog) {
    // Discards the text and keeps no shared record, since several threads and forked children
    // write through it.
    class CountObj : public PrinterObj {
      public:
        int open(const char *) override { return 0; }
        int writeText(string *text) override {
            int n = text->length();
            delete text;
            return n;
        }
        int dcopy(const char *) override { return -1; }
        const string &getName() override { return _name; }
        string _name{"count"};
    };
    Printer p(new CountObj, D_ALWAYS);
    DefaultPrinterScope scope(&p);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&stop] {
            while (!stop) {
                dprintfx(D_ALWAYS, "busy %d\n", 1);
                dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                         "a", "b", 1L, "c");
            }
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 30; i++) {
        // The child has just the thread that called fork. A lock held by another thread at that
        // moment would never be released in the child unless the logging code provides for it.
        pid_t pid = fork();
        if (pid == 0) {
            dprintfx(D_ALWAYS, "child\n");
            string buf;
            dprintfToBuf(buf, D_NOHEADER, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                         "a", "b", 1L, "c");
            Printer::setDefPrinter(nullptr);
            // Leaves without running destructors or exit handlers, which belong to the parent's
            // copies of the threads and printers.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool done = false;
        for (int w = 0; w < 500 && !done; w++) {  // at most 5 s
            // With WNOHANG waitpid returns 0 while the child runs, so the loop polls up to 500
            // times with 10 ms between polls.
            if (waitpid(pid, &status, WNOHANG) == pid)
                done = true;
            else
                usleep(10000);
        }
        // A hung child is killed and then reaped. The loop stops at the first one, so a lock
        // problem costs about 5 seconds and not 30 times that.
        if (!done) {
            hung++;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed++;
        }
    }
    // Must come before the joins, since the threads loop until they see it.
    stop = true;
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// ---- catalog --------------------------------------------------------------------

bool runGencat(const std::string &cat, const std::string &msg) {
    pid_t pid = fork();
    if (pid == 0) {
        // execlp returns only when gencat could not be started, for example when it is not in the
        // PATH. The exit status 127 then makes runGencat return false.
        execlp("gencat", "gencat", cat.c_str(), msg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds a small catalog with gencat for each test. The fixture object, and with it the directory,
// is new every time.
class CatalogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        std::ofstream msg(dir.file("test.msg"));
        // The doubled backslashes leave "\n" as two characters in the message source, which gencat
        // turns into a newline. Messages 2 to 5, 7 and 8 of set 5 do not fit a caller that passes
        // two texts.
        msg << "$quote \"\n"
               "$set 5\n"
               "1 \"%2$s<-%1$s\\n\"\n"
               "2 \"%1$d/%2$s\\n\"\n"
               "3 \"%1$s/%2$s/%3$s\\n\"\n"
               "4 \"%1$s%n/%2$s\\n\"\n"
               "5 \"%s and %2$s\\n\"\n"
               "6 \"%1$s/%2$s again %1$s\\n\"\n"
               "7 \"%1$-8s|\\n\"\n"
               "8 \"%1$s %2$s %\\n\"\n"
               "$set 28\n"
               "1 \"%1$s: the catalog's filter text.\\n\"\n";
        // Flushes the source to disk; gencat is a separate process and reads the file by name.
        msg.close();
        ASSERT_TRUE(runGencat(dir.file("test.cat"), dir.file("test.msg")));
    }
    // The open catalog is process-wide and would otherwise supply texts to later tests.
    void TearDown() override { Catalog::close(); }
    TempDir dir;
};

TEST_F(CatalogTest, CatalogTextUsedOnlyWhenItsArgumentsMatch) {
    ASSERT_EQ(Catalog::open(dir.file("test.cat").c_str()), 0);
    // Orders and separates the arguments differently from message 1, so the result shows whether
    // the catalog text or the default was used.
    const char *def = "%1$s/%2$s\n";
    struct Case {
        int number;
        const char *want;
    } cases[] = {
        {1, "beta<-alpha\n"},             // reordered positional arguments
        {2, "alpha/beta\n"},              // %d for a text argument: default
        {3, "alpha/beta\n"},              // an argument the caller does not pass
        {4, "alpha/beta\n"},              // %n is never used
        {5, "alpha/beta\n"},              // numbered and plain conversions mixed
        {6, "alpha/beta again alpha\n"},  // an argument used twice
        {7, "alpha/beta\n"},              // drops an argument
        {8, "alpha/beta\n"},              // malformed conversion
        {9, "alpha/beta\n"},              // not in the catalog
    };
    for (const Case &c : cases) {
        string buf;
        dprintfToBuf(buf, D_NLS | D_NOHEADER, 5, c.number, def, "alpha", "beta");
        EXPECT_EQ(buf, c.want) << "message " << c.number;
    }
    std::vector<std::string> lines;
    Printer p(new CaptureObj(&lines), D_ALWAYS);
    DefaultPrinterScope scope(&p);
    dprintfx(D_ALWAYS | D_NLS | D_NOHEADER, 28, 1,
             "%1$s: Filter prevented transaction from executing.\n", "Miroz_negotiator");
    // Message 1 swaps its arguments, so "one", "two" comes out as "two<-one", not as the default's
    // "one/two".
    dprintfx(D_ALWAYS | D_NLS, 5, 1, "%1$s/%2$s\n", "one", "two");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Miroz_negotiator: the catalog's filter text.\n");
    std::smatch m;
    // Like kHeaderLine, but with the newline, which the captured line still has.
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(^\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)")));
    EXPECT_EQ(m[1], "two<-one");
}

TEST_F(CatalogTest, DefaultTextsWithoutACatalog) {
    EXPECT_EQ(Catalog::open("/nonexistent/miroz.cat"), -1);
    EXPECT_FALSE(Catalog::isOpen());
    string buf;
    dprintfToBuf(buf, D_NLS | D_NOHEADER, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 "Miroz_schedd", "step name", 2L, "Step::encode");
    EXPECT_EQ(buf, "Miroz_schedd: Failed to route step name (2) in Step::encode\n");
    dprintfToBuf(buf, D_NLS | D_NOHEADER, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "mzq",
                 "1.0", "lvl", "date", "sys", 194);
    // "%1$-16s" pads "mzq" with 13 blanks to 16 columns; the blank in the format makes 14 before
    // "1.0".
    EXPECT_EQ(buf, "mzq              1.0  lvl  date  sys  194\n");
}

TEST_F(CatalogTest, EnvironmentNamesTheCatalog) {
    setenv("MIROZ_CATALOG", dir.file("test.cat").c_str(), 1);
    Printer p(nullptr, D_ALWAYS);
    // The variable, not the name "miroz.cat", leads to the test catalog. Opening a catalog needs
    // no output, so p has none.
    EXPECT_EQ(p.catalog("miroz.cat", "Mirozen", 0), 0);
    unsetenv("MIROZ_CATALOG");
    EXPECT_EQ(p.product(), "Mirozen");
    // message returns the text with its conversions unfilled. The default has the same single text
    // argument, so the catalog text is accepted.
    EXPECT_EQ(Catalog::message(28, 1, "%1$s: default\n"), "%1$s: the catalog's filter text.\n");
    // An explicit path wins over the environment.
    Catalog::close();
    // The variable names a file that does not exist, so the successful open below can come only
    // from the path passed in.
    setenv("MIROZ_CATALOG", "/nonexistent.cat", 1);
    EXPECT_EQ(Catalog::open(dir.file("test.cat").c_str()), 0);
    unsetenv("MIROZ_CATALOG");
    EXPECT_EQ(Catalog::message(5, 1, "%1$s/%2$s\n"), "%2$s<-%1$s\n");
}

TEST(CatalogBuiltTest, ProjectCatalogHoldsTheRoutingMessages) {
    std::string cat = std::string(MIROZ_BINARY_DIR) + "/miroz.cat";
    if (access(cat.c_str(), R_OK) != 0) GTEST_SKIP() << "catalog not built (no gencat)";
    ASSERT_EQ(Catalog::open(cat.c_str()), 0);
    // The catalog text takes four arguments and this default none, so the default is returned.
    EXPECT_EQ(Catalog::message(31, 2, "default\n"), "default\n") << "conversions differ";
    // Here the argument types agree while the wording differs, so getting the full sentence proves
    // that it came from the catalog.
    EXPECT_EQ(Catalog::message(31, 2, "%1$s %2$s %3$ld %4$s\n"),
              "%1$s: Failed to route %2$s (%3$ld) in %4$s\n");
    EXPECT_EQ(Catalog::message(28, 1, "%1$s\n"),
              "%1$s: Filter prevented transaction from executing.\n");
    // This test has no fixture to close the catalog for it.
    Catalog::close();
}

// Formats agree when they take the same argument types by position, whatever their order, flags or
// precision. "%hd" and "%c" match "%d" because both are passed as int; the star in "%*d" takes an
// int of its own; "%m" takes none. "%n" is refused even against itself, as are mixed numbered and
// plain conversions.
TEST(CatalogFormatTest, ConversionsMustTakeTheSameArguments) {
    struct Case {
        const char *fmt, *ref;
        bool agree;
    } cases[] = {
        {"%1$s %2$d", "%2$d %1$s", true},
        {"%s %d", "%1$s %2$d", true},
        {"%d", "%ld", false},
        {"%lu", "%lld", true},  // both 64-bit integers
        {"%zu", "%lu", true},
        {"%hd %c", "%d %d", true},
        {"%*d", "%d %d", true},
        {"%2$*1$d", "%1$d %2$d", true},
        {"%5.2f", "%g", true},
        {"%lf", "%f", true},
        {"%Lf", "%f", false},
        {"%p", "%s", false},
        {"%ls", "%s", false},
        {"%s", "%s %s", false},
        {"100%% done", "100%% done", true},
        {"%m", "", true},
        {"%s%n", "%s%n", false},
        {"abc%", "abc", false},
        {"%1$s %s", "%s %s", false},
        {"%1$s %1$d", "%1$s", false},
        {"%y", "", false},
        {"%0$s", "%s", false},
        {"%99$s", "%s", false},
        {nullptr, "", false},
    };
    // One case has a null format, so the failure message tests fmt before streaming it.
    for (const Case &c : cases)
        EXPECT_EQ(Catalog::formatsAgree(c.fmt, c.ref), c.agree)
            << (c.fmt ? c.fmt : "(null)") << " vs " << c.ref;
}

// ---- the exception routine ---------------------------------------------------

TEST(MzexceptDeathTest, LogsSourceAndLineThenExitsWithOne) {
    // The statement runs in a child process, and the pattern is matched against what that child
    // writes to stderr, where the default printer logs. The line number is left open, so edits
    // above do not break the test.
    EXPECT_EXIT(
        MZ_EXCEPT("queue holds a step it must not"), testing::ExitedWithCode(1),
        R"(EXCEPTION: queue holds a step it must not \(file .*Printer_test\.cpp, line [0-9]+\))");
}

TEST(MzexceptDeathTest, WritesToTheLogFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("log");
    // The new default printer is set in the child alone; this process keeps its own. The empty
    // pattern accepts any stderr output, since the message is checked in the log file.
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToLog(log.c_str(), 0, 1), D_ALWAYS));
            mzexcept("Can not malloc enough memory in command mzq\n", "file.cpp", 12);
        },
        testing::ExitedWithCode(1), "");
    std::vector<std::string> got = splitLines(readFile(log));
    ASSERT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kHeaderLine));
    // The message was passed with a newline at its end, yet the file and line follow on the same
    // line, so that newline is removed before they are added.
    EXPECT_EQ(m[1],
              "EXCEPTION: Can not malloc enough memory in command mzq (file file.cpp, line 12)");
}

}  // namespace
