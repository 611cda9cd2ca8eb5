/*
 * Writes small configuration files into a temporary directory, reads them through MzConfig and
 * checks what the look-ups, the log and last_error() then say. The fixture makes and removes the
 * directory, and CapturedLog diverts the process's log where a message is part of the result. Many
 * tests walk a table of texts and expected answers, with a new configuration object for each row.
 * The process-wide state they touch, such as the current configuration, the log printer, the
 * configuration lock and the MIROZ_CONFIG variable, has to be put back before the local objects
 * behind it go away. Stanzas and clusters come with a reference that the test releases.
 */
#include "coremz/config/MzConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "coremz/model/MzCluster.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/SemaphoreConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {

// Called by nftw for each entry of the tree. A result other than 0 ends the walk, so the first
// entry that cannot be removed stops the clean-up.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

// A temporary directory with the files a test writes.
class ConfigFiles : public ::testing::Test {
  protected:
    // MIROZ_CONFIG is taken out of the environment, since config("") would otherwise read the file
    // it names and the results would depend on the user's shell.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mzconfig.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        unsetenv("MIROZ_CONFIG");
    }
    // FTW_DEPTH visits the contents of a directory before the directory itself, which remove() can
    // delete only when it is empty. FTW_PHYS keeps the walk from following symbolic links out of
    // the tree. At most 16 descriptors are held open.
    void TearDown() override { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

    // An existing file of that name is replaced. The stream is a temporary that closes at the end
    // of its statement, so the text is in the file before the path is returned.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Global file naming an administration file with the given text.
    std::string with_admin(const std::string &admin, const std::string &global = "") {
        // The ADMIN_FILE line is put first, so line n of the given global text is line n + 1 of
        // the file. The line numbers expected by the error tests count it.
        write("admin", admin);
        return write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\n" + global);
    }
    // Keeps an unset keyword apart from one set to nothing: the first gives "<unset>", the second
    // "". param() could not show this, as it gives null for both.
    static std::string value(const MzConfig &c, const char *key) {
        string v;
        return c.lookup(key, v) ? std::string(v.data()) : std::string("<unset>");
    }

    std::string dir;
};

// The name is kept in a static buffer so that the pointer returned by local_host() stays valid
// after the call.
char host_name[256];
const char *local_host() {
    gethostname(host_name, sizeof host_name);
    return host_name;
}

TEST_F(ConfigFiles, WithoutFilesTheDefaultsDescribeAOneMachineCluster) {
    MzConfig c;  // answers with the built-in defaults before any read
    // On a machine that has a real default file, config("") would read that one, so the read is
    // skipped there. The checks that follow then see the defaults the object has from its
    // construction.
    if (access("/etc/miroz/Miroz_config", F_OK) != 0) {
        EXPECT_EQ(0, c.config("", 0));
    }
    EXPECT_EQ(local_host(), value(c, "CENTRAL_MANAGERS"));
    const struct {
        const char *key;
        int port;
    } ports[] = {{"NEGOTIATOR_PORT", 9614}, {"NEGOTIATOR_UPDATE_PORT", 9612},
                 {"SCHEDD_PORT", 9605},     {"SCHEDD_UPDATE_PORT", 9606},
                 {"MASTER_PORT", 9616},     {"MASTER_HEARTBEAT_PORT", 9617}};
    // The fallback -1 is no port, so a keyword without a built-in value would show up as a
    // mismatch.
    for (const auto &p : ports) EXPECT_EQ(p.port, c.param_int(p.key, -1)) << p.key;
    EXPECT_EQ("/var/lib/miroz/spool", value(c, "SPOOL"));
    EXPECT_EQ(nullptr, c.param("ADMIN_FILE"));

    // get_stanza does not fall back to "default", so the local host must have a machine stanza of
    // its own.
    ConfigStanza *m = c.get_stanza(local_host(), STANZA_MACHINE);
    ASSERT_NE(nullptr, m);
    m->rel_ref("test");
    // No stanza has this name, so find_stanza has to give the "default" of each type. The fallback
    // passed to get_int is 0, hence the -1 must come from the stanza itself.
    for (int type : {STANZA_USER, STANZA_GROUP, STANZA_CLASS}) {
        ConfigStanza *s = c.find_stanza("nobody-configured-this", type);
        ASSERT_NE(nullptr, s) << type;
        EXPECT_TRUE(s->is_default());
        EXPECT_EQ(-1, s->get_int("maxjobs", 0));
        s->rel_ref("test");
    }
    ConfigStanza *cls = c.find_stanza("default", STANZA_CLASS);
    // The same fallback one level down: the class has no sub-stanza for alice, so its "default"
    // one answers.
    ConfigStanza *sub = cls->find_substanza("alice");
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(-1, sub->get_int("maxidle", 0));
    sub->rel_ref("test");
    cls->rel_ref("test");
}

TEST_F(ConfigFiles, GlobalKeywordsCommentsAndReferences) {
    std::string path = write("Miroz_config",
                             "# a comment\n"
                             "   # an indented comment\n"
                             "\n"
                             "MIROZ_BASE = " +
                                 dir +
                                 "/base\n"
                                 "Log_Path = $(LOGDIR)/$(Name)\n"  // forward reference, other case
                                 "NAME = negotiator\n"
                                 "SCHEDD_PORT = 7000\n"
                                 "SCHEDD_PORT = 7001\n"  // last wins
                                 "EMPTY =\n"
                                 "HALF = x$(NOT_DEFINED)y\n"
                                 "SITE_THING = kept though unknown\n"
                                 "EXPR = (a == \"b\") && c\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    EXPECT_EQ(dir + "/base/spool", value(c, "spool"));  // built-in default follows the base
    // $(LOGDIR) takes the built-in value, which itself follows MIROZ_BASE, and $(Name) takes a
    // keyword set further down in another case. With the base set to dir/base the two parts give
    // dir/base/log and negotiator.
    EXPECT_EQ(dir + "/base/log/negotiator", value(c, "LOG_PATH"));
    EXPECT_EQ(7001, c.param_int("schedd_port", 0));
    // An empty value still counts as set: lookup() succeeds with an empty text, while param()
    // treats it as no value and gives null.
    EXPECT_EQ("", value(c, "EMPTY"));
    EXPECT_EQ(nullptr, c.param("EMPTY"));
    // The undefined reference is replaced by nothing, so x$(NOT_DEFINED)y becomes xy.
    EXPECT_EQ("xy", value(c, "HALF"));
    EXPECT_EQ("kept though unknown", value(c, "site_thing"));
    // Just the first equals sign separates keyword from value; the "==" further on is part of the
    // value.
    EXPECT_EQ("(a == \"b\") && c", value(c, "EXPR"));
    EXPECT_TRUE(c.is_configured("Schedd_Port"));
    // MASTER_PORT has a built-in value, but no file sets it, and is_configured tells the two
    // apart.
    EXPECT_FALSE(c.is_configured("MASTER_PORT"));

    char *owned = c.param("name");
    ASSERT_NE(nullptr, owned);
    EXPECT_STREQ("negotiator", owned);
    // param() hands out a malloc'ed copy, so it is given back with free() and not with delete.
    free(owned);
    EXPECT_EQ(nullptr, c.param("NO_SUCH_KEYWORD"));

    // The free form answers from the process's configuration.
    MzConfig *saved = MzConfig::current();
    MzConfig::setCurrent(&c);
    char *free_form = param("Name");
    ASSERT_NE(nullptr, free_form);
    EXPECT_STREQ("negotiator", free_form);
    free(free_form);
    // The previous configuration is put back before c is destroyed; otherwise the process-wide
    // pointer would be left on a dead object.
    MzConfig::setCurrent(saved);
}

// Collects what dprintfx writes while it lives.
class CapturedLog {
  public:
    // The printer writes to an unnamed temporary file, which the system removes when it is closed.
    // It takes the place of the process's default printer, so output from other threads is
    // captured too.
    CapturedLog() : _fp(tmpfile()), _printer(new PrinterToFile(_fp, "capture", 1), D_ALWAYS) {
        _saved = Printer::defPrinter();
        Printer::setDefPrinter(&_printer);
    }
    // The old printer goes back in place before the file is closed, so that no later log line
    // reaches a closed stream.
    ~CapturedLog() {
        Printer::setDefPrinter(_saved);
        fclose(_fp);
    }
    // Flushes what is still buffered and reads from the start, so every call gives the whole text
    // so far. The loop runs to the end of the file, after which further log lines can be written
    // behind it.
    std::string text() {
        fflush(_fp);
        rewind(_fp);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, _fp)) > 0) out.append(buf, n);
        return out;
    }

  private:
    // The order of these members matters: _printer is built from _fp, and members are initialised
    // in the order of their declaration.
    FILE *_fp;
    Printer _printer;
    Printer *_saved;
};

TEST_F(ConfigFiles, UnknownKeywordsAndUndefinedReferencesAreLoggedNotFatal) {
    std::string path = write("Miroz_config",
                             "SCHEDD_PORT = 1\nMY_SITE_SETTING = a$(NOPE)b\nschedd_interval = 5\n"
                             "LOCAL_CM_POLLING_INTERVAL = 5\n");
    MzConfig c;
    std::string log;
    {
        // The capture covers just the read and ends with the block. Its text is copied out first,
        // because the file goes away with the object.
        CapturedLog capture;
        ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
        log = capture.text();
    }
    EXPECT_NE(std::string::npos, log.find(path + ", line 2: unknown keyword \"MY_SITE_SETTING\""))
        << log;
    EXPECT_NE(std::string::npos, log.find(path + ", line 2: \"$(NOPE)\" is not defined")) << log;
    EXPECT_EQ(std::string::npos, log.find("SCHEDD_PORT")) << log;      // built-in keyword
    EXPECT_EQ(std::string::npos, log.find("schedd_interval")) << log;  // known, in another case
    EXPECT_EQ(std::string::npos, log.find("LOCAL_CM_POLLING_INTERVAL")) << log;  // the negotiator's
    // The unknown keyword is kept all the same, with its undefined reference expanded to nothing:
    // a$(NOPE)b gives ab.
    EXPECT_EQ("ab", value(c, "MY_SITE_SETTING"));
}

// Where a file leaves the built-in values in force without naming them,
// the log says what is used.
TEST_F(ConfigFiles, AnEmptyFileAndAPortOfZeroOrNoneSayWhatIsUsed) {
    const struct {
        const char *text;
        // Texts that must appear in the log, and texts that must not. The second list matters in
        // the port row, where MASTER_PORT has a usable value and so deserves no message.
        std::vector<std::string> said, not_said;
    } cases[] = {
        {"", {": the configuration file sets no keyword; the built-in defaults are used."}, {}},
        {"# only a comment\n\n", {"sets no keyword"}, {}},
        {"SCHEDD_PORT = 0\nNEGOTIATOR_PORT =\nMASTER_PORT = 9700\n",
         {", line 1: SCHEDD_PORT is 0; the daemon listens on, and the daemons and commands "
          "connect to, its port from the services database, or else the built-in 9605.",
          ", line 2: NEGOTIATOR_PORT is empty; the built-in 9614 is used."},
         {"MASTER_PORT", "sets no keyword"}},
        // A value that is no number is reported where it is read.
        {"SCHEDD_PORT = x\n", {}, {"SCHEDD_PORT is", "sets no keyword"}},
    };
    for (const auto &t : cases) {
        std::string path = write("Miroz_config", t.text);
        MzConfig c;
        std::string log;
        {
            CapturedLog capture;
            // Every row is a successful read; the messages inform and do not refuse. Even
            // "SCHEDD_PORT = x" passes, because the number is first looked at when a caller asks
            // for it.
            ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
            log = capture.text();
        }
        for (const std::string &said : t.said)
            EXPECT_NE(std::string::npos, log.find(said)) << t.text << "\n" << log;
        for (const std::string &no : t.not_said)
            EXPECT_EQ(std::string::npos, log.find(no)) << t.text << "\n" << log;
    }
}

TEST_F(ConfigFiles, UnusableNumbersAreReportedWithFileLineKeywordAndValue) {
    // def, lo and hi are handed to param_int as they stand, so the row also decides which bound is
    // broken. 5000000000 does not fit an int; it must be reported as above 2147483647 and not wrap
    // round to some smaller number.
    const struct {
        const char *keyword;
        const char *value;
        int def, lo, hi;
        const char *why;
    } cases[] = {
        {"SCHEDD_PORT", "abc", 9605, INT_MIN, INT_MAX, "is not a whole number"},
        {"SCHEDD_INTERVAL", "10 minutes", 120, 0, 2000000, "is not a whole number"},
        {"SCHEDD_INTERVAL", "often", 120, 0, 2000000, "is not a whole number"},
        {"SCHEDD_INTERVAL", "-5", 120, 0, 2000000, "is below the least value 0"},
        {"SCHEDD_INTERVAL", "99999999", 120, 0, 2000000, "is above the largest value 2000000"},
        {"Max_CM_cycle_delay", "60s", 60, INT_MIN, 2000000, "is not a whole number"},
        {"MAX_SCHEDD_LOG", "-1", 1000, 0, INT_MAX, "is below the least value 0"},
        {"MAX_NEGOTIATOR_LOG", "5000000000", 1000, 0, INT_MAX,
         "is above the largest value 2147483647"},
    };
    for (const auto &t : cases) {
        std::string path =
            write("Miroz_config", std::string("# settings\n") + t.keyword + " = " + t.value + "\n");
        MzConfig c;
        ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
        std::string log;
        {
            CapturedLog capture;
            EXPECT_EQ(t.def, c.param_int(t.keyword, t.def, t.lo, t.hi)) << t.value;
            // Asked again (a daemon reads some keywords often): said once.
            EXPECT_EQ(t.def, c.param_int(t.keyword, t.def, t.lo, t.hi)) << t.value;
            log = capture.text();
        }
        std::string line = path + ", line 2: " + t.keyword + " = \"" + t.value + "\" " + t.why +
                           "; the default " + std::to_string(t.def) + " is used.";
        size_t at = log.find(line);
        EXPECT_NE(std::string::npos, at) << log;
        // The second search starts one character after the first hit, so it finds only a repeated
        // report. If the first search failed, npos + 1 wraps to 0 and the whole log is searched
        // again without a hit, leaving just the first expectation to fail.
        EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << "reported twice: " << log;
        // A new read of the files reports it again.
        ASSERT_EQ(0, c.config(path.c_str(), 0));
        // The capture starts after the second read, so the line found in it can only come from the
        // param_int call below, which shows that a read forgets what was already reported.
        CapturedLog again;
        c.param_int(t.keyword, t.def, t.lo, t.hi);
        EXPECT_NE(std::string::npos, again.text().find(line)) << t.value;
    }
    // Good values and unset keywords say nothing.
    MzConfig c;
    // The path returned by write() is a temporary that lives until the end of the whole statement,
    // so the pointer from c_str() is valid during the read.
    ASSERT_EQ(0, c.config(write("Miroz_config", "SCHEDD_INTERVAL = 30\nEMPTY =\n").c_str(), 0));
    CapturedLog quiet;
    EXPECT_EQ(30, c.param_int("SCHEDD_INTERVAL", 120, 0, 2000000));
    // A keyword set to nothing is treated like an unset one: the default is used and nothing is
    // logged.
    EXPECT_EQ(7, c.param_int("EMPTY", 7));
    EXPECT_EQ(8, c.param_int("NOT_SET_ANYWHERE", 8));
    EXPECT_EQ("", quiet.text());
}

TEST_F(ConfigFiles, UnusableSwitchesAndDecimalsAreReportedToo) {
    // One unusable value per line, so that each expected message has its own line number. The two
    // good ones share the prefix GOOD, which lets a single search of the log prove that neither
    // was reported.
    std::string path = write("Miroz_config",
                             "TRUNC_SCHEDD_LOG_ON_OPEN = maybe\nCM_LOADAVG_STEP = 0.5x\n"
                             "A_STEP = -1\nB_STEP = lots\nGOOD_STEP = 0.25\nGOOD_SWITCH = Yes\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    CapturedLog capture;
    EXPECT_FALSE(c.param_bool("TRUNC_SCHEDD_LOG_ON_OPEN", false));
    EXPECT_TRUE(c.param_bool("GOOD_SWITCH", false));
    // The text "0.5x" starts with the very number that is the default, so the result alone cannot
    // show that it was refused; the log line further down does.
    EXPECT_EQ(0.5, c.param_double("CM_LOADAVG_STEP", 0.5, 0, 1e6));
    // -1 is a valid decimal but lies below the least value 0, so it gets the range message and not
    // the one for text that is no number.
    EXPECT_EQ(0.5, c.param_double("A_STEP", 0.5, 0, 1e6));
    EXPECT_EQ(2.0, c.param_double("B_STEP", 2.0, 0, 1e6));
    EXPECT_EQ(0.25, c.param_double("GOOD_STEP", 0.5, 0, 1e6));
    std::string log = capture.text();
    // The default is printed in its short form: 2.0 appears as 2 in the message for B_STEP.
    for (const std::string &line :
         {path + ", line 1: TRUNC_SCHEDD_LOG_ON_OPEN = \"maybe\" is none of true, yes, on, 1, "
                 "false, no, off, 0; the default false is used.",
          path + ", line 2: CM_LOADAVG_STEP = \"0.5x\" is not a number; the default 0.5 is used.",
          path + ", line 3: A_STEP = \"-1\" is below the least value 0; the default 0.5 is used.",
          path + ", line 4: B_STEP = \"lots\" is not a number; the default 2 is used."})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("GOOD")) << log;
}

TEST_F(ConfigFiles, UnusableStanzaNumbersAreReported) {
    // The "default" user stanza sets maxjobs = 3 to show that an unusable value in alice's own
    // stanza is not replaced by the inherited one: the caller's default -1 is what counts.
    std::string path = with_admin(
        "default: type = user\n maxjobs = 3\n\nalice: type = user\n"
        " maxjobs = lots\n max_steps_queued = -2\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    ConfigStanza *s = c.get_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, s);
    std::string log;
    {
        CapturedLog capture;
        EXPECT_EQ(-1, s->get_int("maxjobs", -1));
        EXPECT_EQ(-1, s->get_int("max_steps_running", -1));  // the same key: said once
        // -2 is a whole number and get_int has no bounds, so it is returned as it stands and
        // without a message. It is found by the short key although the file uses the long one.
        EXPECT_EQ(-2, s->get_int("maxqueued", -1));
        log = capture.text();
    }
    s->rel_ref("test");
    std::string line = dir + "/admin, line 4: maxjobs of user stanza alice = \"lots\" is not a " +
                       "whole number; the default -1 is used.";
    size_t at = log.find(line);
    EXPECT_NE(std::string::npos, at) << log;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
    EXPECT_EQ(std::string::npos, log.find("maxqueued")) << log;
}

// A FIFO in the place of a file would keep the reader waiting for a writer
// that never comes. The read runs on a thread of its own so that a reader
// that does wait is found (and let go by opening the FIFO for writing).
TEST_F(ConfigFiles, OnlyRegularFilesAreRead) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct {
        const char *what;
        std::string config;
        std::string message;
    } cases[] = {
        {"configuration file", fifo,
         fifo + ", line 0: cannot read the configuration file: it is not a regular file"},
        {"administration file", write("Miroz_config", "ADMIN_FILE = " + fifo + "\n"),
         fifo + ", line 0: cannot read the administration file: it is not a regular file"},
        {"directory as administration file", write("Miroz_config2", "ADMIN_FILE = " + dir + "\n"),
         dir + ", line 0: cannot read the administration file: it is not a regular file"},
    };
    for (const auto &t : cases) {
        MzConfig c;
        // A good read comes first, so that MARK can show afterwards that the failed one left the
        // contents alone.
        ASSERT_EQ(0, c.config(write("good", "MARK = kept\n").c_str(), 0));
        // config() gives 0 or -1, so the starting value 1 means that the reader has not come back
        // yet.
        std::atomic<int> rc{1};
        std::thread reader([&] { rc = c.config(t.config.c_str(), 0); });
        bool done = false;
        // Polls 1000 times with 10 milliseconds in between, so a stuck reader is given about 10
        // seconds before it counts as waiting.
        for (int i = 0; i < 1000 && !done; i++) {
            done = rc.load() != 1;
            if (!done) usleep(10000);
        }
        if (!done) {
            // A reader blocked in opening the FIFO goes on once a writer opens it, and sees the
            // end of the file when the writer closes. O_NONBLOCK makes this open fail at once when
            // nobody is reading, so the test cannot get stuck here itself.
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
        }
        // The thread must have ended before last_error() is read below, because the read on that
        // thread is what sets it.
        reader.join();
        EXPECT_TRUE(done) << t.what << ": the read waited on the FIFO";
        EXPECT_EQ(-1, rc.load()) << t.what;
        EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find(t.message))
            << t.what << ": " << c.last_error().data();
        EXPECT_EQ("kept", value(c, "MARK")) << t.what;
    }
}

TEST_F(ConfigFiles, EnvironmentNamesTheFile) {
    write("Miroz_config", "FROM_ENV = yes\n");
    setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
    MzConfig c;
    EXPECT_EQ(0, c.config("", 0));
    EXPECT_TRUE(c.param_bool("FROM_ENV", false));
    // The environment belongs to the whole process, so the variable is removed again for the tests
    // that follow.
    unsetenv("MIROZ_CONFIG");
}

TEST_F(ConfigFiles, ErrorsNameFileAndLine) {
    const struct {
        const char *what;
        const char *global;  // global file text (after the ADMIN_FILE line)
        const char *admin;
        const char *file;  // "Miroz_config" or "admin"
        // Counted in the finished file: in a global text the first line is number 2, after the
        // ADMIN_FILE line, while an administration text starts at 1.
        int line;
        const char *message;
    } cases[] = {
        {"no equals sign", "OK = 1\nJUST TEXT\n", "", "Miroz_config", 3, "expected"},
        {"bad keyword", "BAD-NAME = 1\n", "", "Miroz_config", 2, "not a keyword"},
        {"reference loop", "A = $(B)\nB = x$(C)\nC = $(a)\n", "", "Miroz_config", 4, "loop"},
        {"self reference", "A = $(A)\n", "", "Miroz_config", 2, "loop"},
        {"unterminated reference", "A = $(B\n", "", "Miroz_config", 2, "unterminated"},
        {"key outside stanza", "", "maxjobs = 3\n", "admin", 1, "outside any stanza"},
        {"unknown stanza type", "", "x: type = planet\n", "admin", 1, "unknown stanza type"},
        {"label without type", "", "x:\n  maxjobs = 1\n", "admin", 2, "must begin with"},
        {"label never typed", "", "x:\n", "admin", 1, "has no type"},
        {"two types", "", "x: type = user\n type = group\n", "admin", 2, "second type"},
        {"bad label", "", "two words: type = user\n", "admin", 1, "bad stanza label"},
        {"user_stanza outside class", "", "bob: type = user\n user_stanza = bob maxjobs = 1\n",
         "admin", 2, "outside a class"},
        {"user_stanza pair", "", "c: type = class\n user_stanza = bob maxjobs\n", "admin", 2,
         "key = value"},
        {"user_stanza no name", "", "c: type = class\n user_stanza = maxjobs = 1\n", "admin", 2,
         "user name"},
        {"DCE security", "SECURITY_MECHANISM = DCE\n", "", "Miroz_config", 2, "not available"},
        {"WARDEX security, any case", "OK = 1\nsecurity_mechanism = Wardex\n", "", "Miroz_config",
         3, "not available"},
        {"unknown security", "SECURITY_MECHANISM = kerberos\n", "", "Miroz_config", 2, "unknown"},
        {"class named allclasses", "", "x: type = user\nAllClasses: type = class\n", "admin", 2,
         "reserved"},
        {"class named allclasses, type on its own line", "", "allclasses:\n type = class\n",
         "admin", 1, "reserved"},
        {"start_class without limit", "", "c: type = class\n maxjobs = 1\n start_class = big\n",
         "admin", 3, "start_class: entry 1 \"big\""},
        {"preempt_class bad method", "",
         "c: type = class\n preempt_class = big all, small all kill\n", "admin", 2,
         "preempt_class: entry 1"},
        {"preempt_class after a reference", "M = kill\n",
         "c: type = class\n preempt_class = b all $(M)\n", "admin", 2, "the method must be"},
        {"START_CLASS with allclasses", "OK = 1\nSTART_CLASS = allclasses 3\n", "", "Miroz_config",
         3, "START_CLASS: entry 1"},
        {"FAIR_SHARE_INTERVAL not a number", "FAIR_SHARE_INTERVAL = week\n", "", "Miroz_config", 2,
         "FAIR_SHARE_INTERVAL"},
        {"FAIR_SHARE_TOTAL_SHARES negative", "FAIR_SHARE_TOTAL_SHARES = -5\n", "", "Miroz_config",
         2, "\"-5\" is below the least value 0"},
    };
    for (const auto &t : cases) {
        std::string path = with_admin(t.admin, t.global);
        MzConfig c;
        EXPECT_EQ(-1, c.config(path.c_str(), 0)) << t.what;
        std::string err = c.last_error().data();
        std::string where = dir + "/" + t.file + ", line " + std::to_string(t.line) + ":";
        EXPECT_NE(std::string::npos, err.find(where)) << t.what << ": " << err;
        EXPECT_NE(std::string::npos, err.find(t.message)) << t.what << ": " << err;
    }
}

TEST_F(ConfigFiles, MungeIsTheOnlySecurityMechanism) {
    // The name is compared without case, and blanks around it do not count.
    for (const char *v : {"MUNGE", "munge", " Munge "}) {
        MzConfig c;
        std::string path = with_admin("", std::string("SECURITY_MECHANISM = ") + v + "\n");
        EXPECT_EQ(0, c.config(path.c_str(), 0)) << v << ": " << c.last_error().data();
    }
    // A refused reading keeps what was read before.
    MzConfig c;
    ASSERT_EQ(0, c.config(with_admin("", "MARK = first\n").c_str(), 0));
    // The refused text sets MARK before the bad line, so finding "first" afterwards shows that
    // nothing of a half-accepted reading comes into force.
    EXPECT_EQ(-1, c.config(with_admin("", "MARK = second\nSECURITY_MECHANISM = DCE\n").c_str(), 0));
    EXPECT_EQ("first", value(c, "MARK"));
}

TEST_F(ConfigFiles, MissingFiles) {
    MzConfig c;
    // The file was named by the caller, so its absence is an error, unlike that of the default
    // file.
    EXPECT_EQ(-1, c.config((dir + "/nothing").c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find(dir + "/nothing"));

    write("Miroz_config", "ADMIN_FILE = no_admin_here\n");  // relative to the global file
    EXPECT_EQ(-1, c.config((dir + "/Miroz_config").c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find(dir + "/no_admin_here"));
}

TEST_F(ConfigFiles, ExpansionIsBounded) {
    // Each level doubles the text: without a bound this would need 2^34 bytes.
    std::ostringstream text;
    // L30 holds 16 characters and each of the 30 levels above refers twice to the next, so L0
    // would come to 16 times 2^30.
    for (int i = 0; i < 30; i++) text << "L" << i << " = $(L" << i + 1 << ")$(L" << i + 1 << ")\n";
    text << "L30 = xxxxxxxxxxxxxxxx\n";
    MzConfig c;
    EXPECT_EQ(-1, c.config(write("Miroz_config", text.str()).c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find("too long"));

    std::ostringstream deep;
    // Each keyword refers to the next just once, so the text does not grow and the limit on length
    // cannot be what stops it. Only the limit on depth can, long before the chain ends at D100,
    // which is not even defined.
    for (int i = 0; i < 100; i++) deep << "D" << i << " = $(D" << i + 1 << ")\n";
    EXPECT_EQ(-1, c.config(write("Miroz_config", deep.str()).c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find("nested too deeply"));
}

TEST_F(ConfigFiles, StanzaFormsLookupsAndDefaults) {
    std::string path = with_admin(
        "# stanzas in every accepted form\n"
        "default: type = user\n"
        "\tmaxjobs = 4\n"
        "\tfair_shares = 10\n"
        "alice: type = user\n"
        "\tmax_steps_running = 2\n"  // long form of maxjobs
        "  maxidle = 7\n"            // blank indented
        "bob:\n"
        "type = user\n"     // label, then the type on its own line
        "maxqueued = 30\n"  // not indented
        "node1: type = machine\n"
        "\tmachine_home = $(MIROZ_BASE)/n1\n"
        "node0: type = machine\n"
        "\tmax_jobs_scheduled = 5\n"
        "alice: type = group\n"  // same label, other type
        "\tmaxjobs = 9\n"
        "alice: type = user\n"  // adds to the first alice
        "\tmax_total_tasks = 64\n",
        "MIROZ_BASE = /srv/mz\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();

    ConfigStanza *alice = c.find_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, alice);
    EXPECT_FALSE(alice->is_default());
    // The file uses the long form max_steps_running. Both spellings, in either case, lead to the
    // same entry.
    EXPECT_EQ(2, alice->get_int("maxjobs", 0));
    EXPECT_EQ(2, alice->get_int("MAX_STEPS_RUNNING", 0));
    EXPECT_EQ(7, alice->get_int("max_steps_idle", 0));
    EXPECT_EQ(64, alice->get_int("max_total_tasks", 0));
    EXPECT_EQ(10, alice->get_int("fair_shares", 0));       // from the file's "default"
    EXPECT_EQ(-1, alice->get_int("max_reservations", 0));  // from the built-in "default"
    // fair_shares was found above through the "default" stanza; has_own looks at the stanza's own
    // keys alone.
    EXPECT_FALSE(alice->has_own("fair_shares"));
    // A key that neither the stanza nor its defaults know gives null, not an empty text.
    EXPECT_EQ(nullptr, alice->value("no_such_key"));
    alice->rel_ref("test");

    ConfigStanza *bob = c.find_stanza("bob", STANZA_USER);
    ASSERT_NE(nullptr, bob);
    EXPECT_EQ(30, bob->get_int("max_steps_queued", 0));
    // bob sets no maxjobs, so the 4 comes from the "default" user stanza in the file.
    EXPECT_EQ(4, bob->get_int("maxjobs", 0));
    bob->rel_ref("test");

    // A label is unique only within its type: the group alice is a stanza of its own and shares
    // nothing with the user alice.
    ConfigStanza *group = c.get_stanza("alice", STANZA_GROUP);
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(9, group->get_int("maxjobs", 0));
    group->rel_ref("test");

    // The two look-ups differ for an unknown name: get_stanza gives null, find_stanza the
    // "default" stanza, which says so through is_default().
    EXPECT_EQ(nullptr, c.get_stanza("carol", STANZA_USER));
    ConfigStanza *carol = c.find_stanza("carol", STANZA_USER);
    ASSERT_NE(nullptr, carol);
    EXPECT_TRUE(carol->is_default());
    EXPECT_EQ(4, carol->get_int("maxjobs", 0));
    carol->rel_ref("test");
    EXPECT_EQ(nullptr, c.find_stanza("anything", STANZA_POOL));  // no default pool configured

    // Configured machines replace the built-in local one; name order.
    StanzaSet machines = c.select_tree(STANZA_MACHINE);
    ASSERT_EQ(2, machines.count());
    EXPECT_STREQ("node0", machines[0]->getMyName());
    EXPECT_STREQ("node1", machines[1]->getMyName());
    // References in the administration file are replaced from the global keywords, so
    // $(MIROZ_BASE)/n1 becomes /srv/mz/n1. The set releases its stanzas by itself when it goes out
    // of scope.
    EXPECT_EQ("/srv/mz/n1", std::string(machines[1]->value("machine_home")));
    EXPECT_EQ(dir + "/admin", std::string(machines[0]->file()));
    EXPECT_EQ(13, machines[0]->line());
}

TEST_F(ConfigFiles, ClassUserSubStanzas) {
    std::string path = with_admin(
        "default: type = class\n"
        "\tuser_stanza = default maxidle = 3 maxjobs=1\n"
        "short: type = class\n"
        "\tpriority = 20\n"
        "\tuser_stanza = alice maxjobs = 5\n"
        "\tuser_stanza = default maxqueued = 8\n"
        "long: type = class\n"
        "\tuser_stanza = alice\tmaxidle = 2\n"
        "\tuser_stanza = alice max_total_tasks = 16\n");  // adds to alice
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();

    // A key is looked for in the user's own sub-stanza, then in the class's "default" one, then in
    // that of the "default" class, and last among the built-in values. For alice in class short
    // the four steps show as 5, 8, 3 and -1.
    const struct {
        const char *cls, *user, *key;
        int expected;
    } cases[] = {
        {"short", "alice", "maxjobs", 5},           // own
        {"short", "alice", "maxqueued", 8},         // from the class's default sub-stanza
        {"short", "alice", "maxidle", 3},           // from the default class's default sub-stanza
        {"short", "alice", "max_total_tasks", -1},  // built-in
        {"short", "zed", "maxqueued", 8},           // no own sub-stanza: the class's default
        {"short", "zed", "max_steps_queued", 8},
        {"long", "alice", "maxidle", 2},
        {"long", "alice", "max_total_tasks", 16},
        {"long", "alice", "maxjobs", 1},
        {"long", "zed", "maxidle", 3},    // class without a default sub-stanza
        {"nosuch", "zed", "maxjobs", 1},  // unknown class: the default class
    };
    for (const auto &t : cases) {
        ConfigStanza *cls = c.find_stanza(t.cls, STANZA_CLASS);
        ASSERT_NE(nullptr, cls) << t.cls;
        ConfigStanza *sub = cls->find_substanza(t.user);
        ASSERT_NE(nullptr, sub) << t.cls << "/" << t.user;
        EXPECT_EQ(STANZA_CLASS_USER, sub->type());
        // No stanza holds -99, so this number in a failure means that the key was not found at any
        // step.
        EXPECT_EQ(t.expected, sub->get_int(t.key, -99)) << t.cls << "/" << t.user << " " << t.key;
        sub->rel_ref("test");
        cls->rel_ref("test");
    }
    ConfigStanza *cls = c.get_stanza("short", STANZA_CLASS);
    EXPECT_EQ(20, cls->get_int("priority", 0));
    // get_substanza takes only an exact name, while find_substanza above fell back for the same
    // user.
    EXPECT_EQ(nullptr, cls->get_substanza("zed"));
    // The two are alice and default. What the class inherits from the "default" class is not
    // counted as its own.
    EXPECT_EQ(2, cls->substanza_count());
    cls->rel_ref("test");
    ConfigStanza *user = c.find_stanza("alice", STANZA_USER);
    EXPECT_EQ(nullptr, user->find_substanza("alice"));  // only class stanzas have them
    user->rel_ref("test");
}

TEST_F(ConfigFiles, RereadingKeepsHeldStanzasAndCountsReads) {
    std::string path = with_admin("alice: type = user\n\tmaxjobs = 2\n", "X = 1\n");
    MzConfig c;
    // The count belongs to the process and other tests add to it, so only the difference from this
    // starting value is checked.
    int before = MzConfig::global_config_count();
    ASSERT_EQ(0, c.config(path.c_str(), 0));
    EXPECT_EQ(before + 1, MzConfig::global_config_count());
    EXPECT_TRUE(c.isUptoDate());

    ConfigStanza *held = c.find_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, held);

    // The new text differs in length as well as in value. The object has not read it yet, so it
    // must now report itself out of date.
    write("admin", "alice: type = user\n\tmaxjobs = 3\n\tmaxidle = 1\n");
    EXPECT_FALSE(c.isUptoDate());
    ASSERT_EQ(0, c.reInit()) << c.last_error().data();
    EXPECT_EQ(before + 2, MzConfig::global_config_count());
    EXPECT_TRUE(c.isUptoDate());

    // The old stanza stays usable for its holder; lookups see the new one.
    EXPECT_EQ(2, held->get_int("maxjobs", 0));
    held->rel_ref("test");
    ConfigStanza *fresh = c.find_stanza("alice", STANZA_USER);
    EXPECT_EQ(3, fresh->get_int("maxjobs", 0));
    fresh->rel_ref("test");

    // A failed re-read keeps what was read before.
    write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\nX = $(X)\n");
    // X now refers to itself, which refuses the whole file. Neither the count of reads nor the
    // value 1 from the last good read may change.
    EXPECT_EQ(-1, c.reInit());
    EXPECT_EQ(before + 2, MzConfig::global_config_count());
    EXPECT_EQ(1, c.param_int("X", 0));

    MzConfig::set_config_count(0);
    EXPECT_EQ(0, MzConfig::global_config_count());
}

TEST_F(ConfigFiles, ReconfigureWaitsForReadersOfTheConfigurationLock) {
    std::string path = write("Miroz_config", "X = 1\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0));
    write("Miroz_config", "X = 22\n");

    SemaphoreConfig lock;
    // reconfigure() takes the write hold on whatever lock is installed for the process, so the
    // test installs its own and holds it for read.
    SemaphoreConfig::set_process_lock(&lock);
    lock.read_lock("reader");
    std::atomic<bool> done{false};
    std::atomic<int> rc{99};
    // reconfigure() must not be called by the holder of the lock, as it would wait for itself,
    // hence the thread. rc is stored before done, so once done is seen the result is final.
    std::thread writer([&] {
        rc = c.reconfigure();
        done = true;
    });
    // Gives the writer a tenth of a second to reach the lock. The value read afterwards is still 1
    // although the file already says 22, and reading it does not need the process lock.
    usleep(100 * 1000);
    EXPECT_FALSE(done.load());  // the write hold waits for the reader
    EXPECT_EQ(1, c.param_int("X", 0));
    lock.unlock("reader");
    // Waits up to 500 times 10 milliseconds, about 5 seconds, for the writer to finish after the
    // read hold is gone.
    for (int i = 0; i < 500 && !done; i++) usleep(10 * 1000);
    EXPECT_TRUE(done.load());
    writer.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(22, c.param_int("X", 0));
    // The lock is a local object, so it is taken out of its process-wide place before the function
    // ends.
    SemaphoreConfig::set_process_lock(nullptr);
}

TEST(ConfigValues, TypedReadsOfStanzaValues) {
    ConfigStanza *s = new ConfigStanza("t", STANZA_CLASS, "", 0);
    s->get_ref("test");
    // -7 is the default handed to the number reads and is in none of the texts, so it marks a
    // refused value. 3000000000 is too large for an int but fits 64 bits, so only the second read
    // accepts it. "1" and "0" are valid both as numbers and as booleans; "12" is no boolean.
    const struct {
        const char *text;
        int as_int;
        int64_t as_int64;
        int as_bool;  // -1: not a boolean
    } cases[] = {
        {"12", 12, 12, -1},
        {" -1 ", -1, -1, -1},
        {"1", 1, 1, 1},
        {"0", 0, 0, 0},
        {"TRUE", -7, -7, 1},
        {"off", -7, -7, 0},
        {"12x", -7, -7, -1},
        {"", -7, -7, -1},
        {"3000000000", -7, 3000000000LL, -1},
        {"-99999999999999999999", -7, -7, -1},
    };
    for (const auto &t : cases) {
        // Each row replaces the value of the same key, and the 64-bit read asks for it in the
        // other case.
        s->set("k", t.text);
        EXPECT_EQ(t.as_int, s->get_int("k", -7)) << t.text;
        EXPECT_EQ(t.as_int64, s->get_int64("K", -7)) << t.text;
        if (t.as_bool >= 0) {
            // The default passed in is the opposite of the expected answer, so the check passes
            // only if the text itself was understood.
            EXPECT_EQ(t.as_bool == 1, s->get_bool("k", t.as_bool != 1)) << t.text;
        } else {
            // An unreadable text must give back the default whichever it is, so both are tried.
            EXPECT_TRUE(s->get_bool("k", true)) << t.text;
            EXPECT_FALSE(s->get_bool("k", false)) << t.text;
        }
    }
    s->rel_ref("test");
}

// Turns a list of names into standard strings, so that lists can be compared whole and in order.
std::vector<std::string> rule_names(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

TEST_F(ConfigFiles, LocalClusterCarriesTheNegotiatorSettings) {
    // The expected type and name are separate because they can disagree: the number 7 is kept as
    // the type while the name is that of the default scheduler. An unknown word leaves the type at
    // 0.
    struct Case {
        const char *global;
        int scheduler_type;
        const char *scheduler_name;
        std::vector<std::string> admins;
        int interval, total;
        // The two priority expressions are carried as the text in the file, without being
        // evaluated.
        const char *machprio, *sysprio;
    } cases[] = {
        {"", 0, "MZ_DEFAULT", {"root"}, 168, 0, "", ""},
        {"SCHEDULER_TYPE = backfill\nMIROZ_ADMIN = ann, bob  carl\nFAIR_SHARE_INTERVAL = 24\n"
         "FAIR_SHARE_TOTAL_SHARES = 100\nMACHPRIO = 0 - LoadAvg\nSYSPRIO = (0 - QDate)\n",
         1,
         "BACKFILL",
         {"ann", "bob", "carl"},
         24,
         100,
         "0 - LoadAvg",
         "(0 - QDate)"},
        {"SCHEDULER_TYPE = 2\n", 2, "API", {"root"}, 168, 0, "", ""},
        // Any other number is the default scheduler; an unknown name too.
        {"SCHEDULER_TYPE = 7\n", 7, "MZ_DEFAULT", {"root"}, 168, 0, "", ""},
        {"SCHEDULER_TYPE = fastest\n", 0, "MZ_DEFAULT", {"root"}, 168, 0, "", ""},
    };
    for (const Case &t : cases) {
        MzConfig c;
        ASSERT_EQ(0, c.config(with_admin("", t.global).c_str(), 0)) << c.last_error().data();
        MzCluster *cl = c.this_cluster();
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->scheduler_type, t.scheduler_type) << t.global;
        EXPECT_STREQ(cl->scheduler_name.data(), t.scheduler_name) << t.global;
        // "ann, bob  carl" mixes a comma with runs of blanks and must still give exactly three
        // names, in order. Without the keyword the list is root alone.
        EXPECT_EQ(rule_names(cl->admin_list), t.admins) << t.global;
        EXPECT_EQ(cl->fair_share_interval, t.interval) << t.global;
        EXPECT_EQ(cl->fair_share_total_shares, t.total) << t.global;
        EXPECT_STREQ(cl->machprio.data(), t.machprio) << t.global;
        EXPECT_STREQ(cl->sysprio.data(), t.sysprio) << t.global;
        cl->rel_ref("test");
    }
}

TEST_F(ConfigFiles, PreemptionSupportIsANumberOrOneOfItsNames) {
    struct Case {
        const char *global;
        // 2 is given as a number and the others as names, in any case. An unset keyword and an
        // unknown word both give 1, the same number as FULL.
        int support;
    } cases[] = {
        {"", 1},
        {"PREEMPTION_SUPPORT = none\n", 0},
        {"PREEMPTION_SUPPORT = FULL\n", 1},
        {"PREEMPTION_SUPPORT = no_adapter\n", 3},
        {"PREEMPTION_SUPPORT = 2\n", 2},
        // A word that is none of the names keeps the default.
        {"PREEMPTION_SUPPORT = sometimes\n", 1},
    };
    for (const Case &t : cases) {
        MzConfig c;
        ASSERT_EQ(0, c.config(with_admin("", t.global).c_str(), 0)) << c.last_error().data();
        MzCluster *cl = c.this_cluster();
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->preemption_support, t.support) << t.global;
        cl->rel_ref("test");
    }
}

TEST_F(ConfigFiles, ClassRulesComeFromTheClassOrTheDefaultStanza) {
    std::string path = with_admin(
        "default: type = class\n"
        "  start_class = allclasses 6\n"
        "  preempt_class = allclasses enough suspend\n"
        "big: type = class\n"
        "  start_class = small 1, allclasses 4 except small\n"
        "  preempt_class = small all vacate\n"
        "quiet: type = class\n"
        "  start_class =\n"
        "  preempt_class =\n",
        "START_CLASS = big 2, small 3\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    MzCluster *cl = c.this_cluster();
    ASSERT_NE(cl, nullptr);

    const StartClassRule *big = cl->getCMStartclass("big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(rule_names(big->class_names), (std::vector<std::string>{"small", "allclasses"}));
    // Limits stand at the same index as the class names: in "small 1, allclasses 4 except small"
    // index 1 is allclasses with limit 4, and the word after "except" goes into the separate list
    // of excluded classes.
    EXPECT_EQ(big->limits[1], 4);
    EXPECT_EQ(rule_names(big->excluded_classes), (std::vector<std::string>{"small"}));
    const PreemptClassRule *pbig = cl->getPreemptclass("big");
    ASSERT_NE(pbig, nullptr);
    // Kinds and methods are parallel lists as well: "small all vacate" gives ALL and VACATE at
    // index 0.
    EXPECT_EQ(pbig->kinds[0], PreemptClassRule::ALL);
    EXPECT_EQ(pbig->methods[0], PreemptClassRule::VACATE);

    // A class without a stanza of its own has the "default" stanza's rules.
    for (const char *name : {"nosuch", "default"}) {
        const StartClassRule *r = cl->getCMStartclass(name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(rule_names(r->class_names), (std::vector<std::string>{"allclasses"})) << name;
        ASSERT_NE(cl->getPreemptclass(name), nullptr) << name;
        EXPECT_EQ(cl->getPreemptclass(name)->kinds[0], PreemptClassRule::ENOUGH) << name;
    }
    // An empty value in the class's own stanza turns the default's off.
    EXPECT_EQ(cl->getCMStartclass("quiet"), nullptr);
    EXPECT_EQ(cl->getPreemptclass("quiet"), nullptr);

    // "allclasses" gives the limits for every class, never a stanza's.
    const StartClassRule *every = cl->getCMStartclass("allclasses");
    ASSERT_NE(every, nullptr);
    EXPECT_EQ(rule_names(every->class_names), (std::vector<std::string>{"big", "small"}));
    // These limits come from the global START_CLASS, "big 2, small 3", so index 1 is small with 3.
    // The 6 in the "default" stanza has no part in them.
    EXPECT_EQ(every->limits[1], 3);
    // There is no global keyword for preemption here, and the "default" stanza's rule must not be
    // handed out under this name.
    EXPECT_EQ(cl->getPreemptclass("allclasses"), nullptr);
    cl->rel_ref("test");

    // Without START_CLASS there are no limits for every class, even though
    // the "default" stanza has a rule.
    MzConfig plain;
    ASSERT_EQ(
        0, plain.config(with_admin("default: type = class\n  start_class = big 1\n").c_str(), 0));
    cl = plain.this_cluster();
    // The "default" stanza's rule still serves a class without a stanza, as the next check shows,
    // but it does not become a limit for every class.
    EXPECT_EQ(cl->getCMStartclass("allclasses"), nullptr);
    EXPECT_NE(cl->getCMStartclass("other"), nullptr);
    cl->rel_ref("test");
}

TEST_F(ConfigFiles, RereadingReplacesTheClusterWhole) {
    std::string path =
        with_admin("big: type = class\n  start_class = small 1\n", "SCHEDULER_TYPE = 1\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0));
    // This reference is kept across the re-read; the test later compares what the old and the new
    // cluster say.
    MzCluster *held = c.this_cluster();
    Vector<unsigned long> ids(0, 5);
    ids.insert(42);
    // The network ids, the multicluster switch and the cluster object are set by program, not by a
    // file, so they would be lost if a re-read built the new cluster from the files alone.
    held->set_networkid_list(ids);
    held->multicluster = 1;
    MzMCluster *mc = new MzMCluster("west");
    held->setMCluster(mc);

    // Called for its effect alone: it writes over the same two paths, which reInit() then reads
    // again.
    with_admin("big: type = class\n  start_class = small 5, tiny 2\n", "SCHEDULER_TYPE = 2\n");
    ASSERT_EQ(0, c.reInit()) << c.last_error().data();
    MzCluster *fresh = c.this_cluster();
    // The old cluster is still held, so its address cannot have been used again, and different
    // pointers do mean different objects.
    ASSERT_NE(fresh, held);
    EXPECT_EQ(fresh->scheduler_type, 2);
    ASSERT_NE(fresh->getCMStartclass("big"), nullptr);
    EXPECT_EQ(fresh->getCMStartclass("big")->count(), 2);
    EXPECT_EQ(fresh->getCMStartclass("big")->limits[0], 5);
    // What the daemon set at run time is carried over.
    Vector<unsigned long> got(0, 5);
    fresh->get_networkid_list_copy(got);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], 42ul);
    EXPECT_EQ(fresh->multicluster, 1);
    MzMCluster *fresh_mc = fresh->getMCluster();
    // The new cluster refers to the same object as the old one and not to a copy of it.
    EXPECT_EQ(fresh_mc, mc);
    if (fresh_mc) fresh_mc->rel_ref("test");

    // The holder of the old cluster still reads the old rules whole.
    EXPECT_EQ(held->scheduler_type, 1);
    // One rule with limit 1 remains in the old cluster, while the new one has two with 5 first: a
    // holder never sees a mixture of both readings.
    ASSERT_NE(held->getCMStartclass("big"), nullptr);
    EXPECT_EQ(held->getCMStartclass("big")->count(), 1);
    EXPECT_EQ(held->getCMStartclass("big")->limits[0], 1);
    held->rel_ref("test");

    // A re-read refused for a bad rule keeps the cluster in place.
    with_admin("big: type = class\n  start_class = small\n", "SCHEDULER_TYPE = 2\n");
    // The entry "small" has no limit, so the rule and with it the whole re-read are refused.
    EXPECT_EQ(-1, c.reInit());
    MzCluster *kept = c.this_cluster();
    // The very same object must still be in force. kept and fresh are then two references to one
    // cluster, and each has to be released.
    EXPECT_EQ(kept, fresh);
    kept->rel_ref("test");
    fresh->rel_ref("test");
}

}  // namespace
