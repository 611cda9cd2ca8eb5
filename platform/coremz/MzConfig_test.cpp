/*
 * Tests MzConfig by writing small global and administration files into a temporary directory,
 * reading them and querying keywords and stanzas. A failed read returns -1 and leaves its reason
 * in last_error. Stanzas come back from lookups as counted references, which the tests give up
 * with rel_ref. Some tests change state of the whole process, such as MIROZ_CONFIG, the current
 * configuration, the default printer and the configuration lock, and put it back or clear it at
 * their end.
 */
#include "coremz/MzConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coremz/Printer.h"
#include "coremz/SemaphoreConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {

// Callback for nftw. remove deletes files as well as empty directories, and a non-zero result
// would stop the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// A temporary directory with the files a test writes.
class ConfigFiles : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array. MIROZ_CONFIG is cleared so that a value inherited from the caller's environment
    // cannot choose the file.
    void SetUp() override {
        char tmpl[] = "/tmp/mzconfig.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        unsetenv("MIROZ_CONFIG");
    }
    // FTW_DEPTH visits the contents before the directory itself, which must be empty to be
    // removed; FTW_PHYS keeps the walk from following symbolic links.
    void TearDown() override { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

    // The temporary stream is closed at the end of its statement, so the whole text is on disk
    // before the path is returned. An existing file is replaced.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Global file naming an administration file with the given text.
    std::string with_admin(const std::string &admin, const std::string &global = "") {
        write("admin", admin);
        return write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\n" + global);
    }
    // Tells an undefined keyword, "<unset>", from one defined as empty; param returns null for
    // both.
    static std::string value(const MzConfig &c, const char *key) {
        string v;
        return c.lookup(key, v) ? std::string(v.data()) : std::string("<unset>");
    }

    std::string dir;
};

// Static storage keeps the pointer returned by local_host valid after the call.
char host_name[256];
const char *local_host() {
    gethostname(host_name, sizeof host_name);
    return host_name;
}

TEST_F(ConfigFiles, WithoutFilesTheDefaultsDescribeAOneMachineCluster) {
    MzConfig c;  // answers with the built-in defaults before any read
    // A host that has this file could supply settings of its own, so the read without a path is
    // tried only where it is absent.
    if (access("/etc/miroz/Miroz_config", F_OK) != 0) {
        EXPECT_EQ(0, c.config("", 0));
    }
    EXPECT_EQ(local_host(), value(c, "CENTRAL_MANAGERS"));
    const struct {
        const char *key;
        int port;
    } ports[] = {{"NEGOTIATOR_PORT", 9614}, {"NEGOTIATOR_UPDATE_PORT", 9612}, {"SCHEDD_PORT", 9605},
                 {"SCHEDD_UPDATE_PORT", 9606}, {"MASTER_PORT", 9616}, {"MASTER_HEARTBEAT_PORT", 9617}};
    // The fallback -1 is none of the expected ports, so a keyword without a built-in default would
    // fail here.
    for (const auto &p : ports) EXPECT_EQ(p.port, c.param_int(p.key, -1)) << p.key;
    EXPECT_EQ("/var/lib/miroz/spool", value(c, "SPOOL"));
    EXPECT_EQ(nullptr, c.param("ADMIN_FILE"));

    ConfigStanza *m = c.get_stanza(local_host(), STANZA_MACHINE);
    ASSERT_NE(nullptr, m);
    m->rel_ref("test");
    // Any unconfigured name is answered by the built-in default stanza. The -1 must come from that
    // stanza, since the fallback passed is 0.
    for (int type : {STANZA_USER, STANZA_GROUP, STANZA_CLASS}) {
        ConfigStanza *s = c.find_stanza("nobody-configured-this", type);
        ASSERT_NE(nullptr, s) << type;
        EXPECT_TRUE(s->is_default());
        EXPECT_EQ(-1, s->get_int("maxjobs", 0));
        s->rel_ref("test");
    }
    // The built-in default class also has a sub-stanza that answers for any user, here alice.
    ConfigStanza *cls = c.find_stanza("default", STANZA_CLASS);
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
                             "MIROZ_BASE = " + dir + "/base\n"
                             "Log_Path = $(LOGDIR)/$(Name)\n"   // forward reference, other case
                             "NAME = negotiator\n"
                             "SCHEDD_PORT = 7000\n"
                             "SCHEDD_PORT = 7001\n"            // last wins
                             "EMPTY =\n"
                             "HALF = x$(NOT_DEFINED)y\n"
                             "SITE_THING = kept though unknown\n"
                             "EXPR = (a == \"b\") && c\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    EXPECT_EQ(dir + "/base/spool", value(c, "spool"));  // built-in default follows the base
    // LOGDIR is not set in the file: its built-in value follows MIROZ_BASE and gives base/log.
    // $(Name) finds NAME although that line comes later, so references are resolved against the
    // whole file and without regard to case.
    EXPECT_EQ(dir + "/base/log/negotiator", value(c, "LOG_PATH"));
    EXPECT_EQ(7001, c.param_int("schedd_port", 0));
    EXPECT_EQ("", value(c, "EMPTY"));
    // For an empty value lookup succeeds with "", but param returns null as if the keyword were
    // not there.
    EXPECT_EQ(nullptr, c.param("EMPTY"));
    // An undefined reference expands to nothing, so x and y meet.
    EXPECT_EQ("xy", value(c, "HALF"));
    EXPECT_EQ("kept though unknown", value(c, "site_thing"));
    // Only the first equals sign separates keyword and value; the later == belongs to the value.
    EXPECT_EQ("(a == \"b\") && c", value(c, "EXPR"));
    EXPECT_TRUE(c.is_configured("Schedd_Port"));
    // MASTER_PORT has a built-in default, but is_configured is true only for keywords that the
    // file sets.
    EXPECT_FALSE(c.is_configured("MASTER_PORT"));

    char *owned = c.param("name");
    ASSERT_NE(nullptr, owned);
    EXPECT_STREQ("negotiator", owned);
    // param hands over a copy that the caller must release with free.
    free(owned);
    EXPECT_EQ(nullptr, c.param("NO_SUCH_KEYWORD"));

    // The free form answers from the process's configuration.
    MzConfig *saved = MzConfig::current();
    // The current configuration now points at a local object, so the saved one has to be put back
    // before c goes out of scope.
    MzConfig::setCurrent(&c);
    char *free_form = param("Name");
    ASSERT_NE(nullptr, free_form);
    EXPECT_STREQ("negotiator", free_form);
    free(free_form);
    MzConfig::setCurrent(saved);
}

// Collects what dprintfx writes while it lives.
class CapturedLog {
public:
    // Members are initialized in the order of their declaration, so _fp must stay declared before
    // _printer, which writes to it. The previous default printer is saved before it is replaced.
    CapturedLog() : _fp(tmpfile()), _printer(new PrinterToFile(_fp, "capture", 1), D_ALWAYS) {
        _saved = Printer::defPrinter();
        Printer::setDefPrinter(&_printer);
    }
    // The old printer is put back first, so that no later message goes to the closed file.
    ~CapturedLog() {
        Printer::setDefPrinter(_saved);
        fclose(_fp);
    }
    // The stream is both written and read, and C requires a flush or a repositioning between the
    // two. Reading starts at the beginning and returns everything logged so far.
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
    FILE *_fp;
    Printer _printer;
    Printer *_saved;
};

TEST_F(ConfigFiles, UnknownKeywordsAndUndefinedReferencesAreLoggedNotFatal) {
    std::string path = write("Miroz_config", "SCHEDD_PORT = 1\nMY_SITE_SETTING = a$(NOPE)b\nschedd_interval = 5\n");
    MzConfig c;
    std::string log;
    {
        // Only the read is captured. The text is copied to log because the capture and its file
        // are gone after this block.
        CapturedLog capture;
        ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
        log = capture.text();
    }
    EXPECT_NE(std::string::npos, log.find(path + ", line 2: unknown keyword \"MY_SITE_SETTING\"")) << log;
    EXPECT_NE(std::string::npos, log.find(path + ", line 2: \"$(NOPE)\" is not defined")) << log;
    EXPECT_EQ(std::string::npos, log.find("SCHEDD_PORT")) << log;      // built-in keyword
    EXPECT_EQ(std::string::npos, log.find("schedd_interval")) << log;  // known, in another case
    // The keyword was reported as unknown and its reference as undefined, yet the value is kept
    // with the reference expanded to nothing.
    EXPECT_EQ("ab", value(c, "MY_SITE_SETTING"));
}

TEST_F(ConfigFiles, EnvironmentNamesTheFile) {
    write("Miroz_config", "FROM_ENV = yes\n");
    // The empty path passed to config below leaves the choice of file to this variable.
    setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
    MzConfig c;
    EXPECT_EQ(0, c.config("", 0));
    EXPECT_TRUE(c.param_bool("FROM_ENV", false));
    unsetenv("MIROZ_CONFIG");
}

TEST_F(ConfigFiles, ErrorsNameFileAndLine) {
    const struct {
        const char *what;
        const char *global;  // global file text (after the ADMIN_FILE line)
        const char *admin;
        const char *file;    // "Miroz_config" or "admin"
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
        {"user_stanza outside class", "", "bob: type = user\n user_stanza = bob maxjobs = 1\n", "admin", 2,
         "outside a class"},
        {"user_stanza pair", "", "c: type = class\n user_stanza = bob maxjobs\n", "admin", 2, "key = value"},
        {"user_stanza no name", "", "c: type = class\n user_stanza = maxjobs = 1\n", "admin", 2, "user name"},
        {"DCE security", "SECURITY_MECHANISM = DCE\n", "", "Miroz_config", 2, "not available"},
        {"WARDEX security, any case", "OK = 1\nsecurity_mechanism = Wardex\n", "", "Miroz_config", 3,
         "not available"},
        {"unknown security", "SECURITY_MECHANISM = kerberos\n", "", "Miroz_config", 2, "unknown"},
    };
    for (const auto &t : cases) {
        std::string path = with_admin(t.admin, t.global);
        // A new object for each case keeps an earlier reading or error text from affecting the
        // next.
        MzConfig c;
        EXPECT_EQ(-1, c.config(path.c_str(), 0)) << t.what;
        std::string err = c.last_error().data();
        std::string where = dir + "/" + t.file + ", line " + std::to_string(t.line) + ":";
        EXPECT_NE(std::string::npos, err.find(where)) << t.what << ": " << err;
        EXPECT_NE(std::string::npos, err.find(t.message)) << t.what << ": " << err;
    }
}

TEST_F(ConfigFiles, MungeIsTheOnlySecurityMechanism) {
    // Case and surrounding blanks do not matter in the mechanism's name.
    for (const char *v : {"MUNGE", "munge", " Munge "}) {
        MzConfig c;
        std::string path = with_admin("", std::string("SECURITY_MECHANISM = ") + v + "\n");
        EXPECT_EQ(0, c.config(path.c_str(), 0)) << v << ": " << c.last_error().data();
    }
    // A refused reading keeps what was read before.
    MzConfig c;
    ASSERT_EQ(0, c.config(with_admin("", "MARK = first\n").c_str(), 0));
    // MARK = second is valid and stands before the refused line, yet it must not take effect: a
    // reading is adopted whole or not at all.
    EXPECT_EQ(-1, c.config(with_admin("", "MARK = second\nSECURITY_MECHANISM = DCE\n").c_str(), 0));
    EXPECT_EQ("first", value(c, "MARK"));
}

TEST_F(ConfigFiles, MissingFiles) {
    MzConfig c;
    // A path given explicitly must exist; the built-in defaults do not stand in for it.
    EXPECT_EQ(-1, c.config((dir + "/nothing").c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find(dir + "/nothing"));

    write("Miroz_config", "ADMIN_FILE = no_admin_here\n");  // relative to the global file
    EXPECT_EQ(-1, c.config((dir + "/Miroz_config").c_str(), 0));
    // The message gives the resolved path, with the global file's directory in front of the
    // relative name.
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find(dir + "/no_admin_here"));
}

TEST_F(ConfigFiles, ExpansionIsBounded) {
    // Each level doubles the text: without a bound this would need 2^34 bytes.
    std::ostringstream text;
    // Writes lines such as L0 = $(L1)$(L1). L30 has 16 characters, so L0 would need 2^30 copies of
    // it.
    for (int i = 0; i < 30; i++) text << "L" << i << " = $(L" << i + 1 << ")$(L" << i + 1 << ")\n";
    text << "L30 = xxxxxxxxxxxxxxxx\n";
    MzConfig c;
    EXPECT_EQ(-1, c.config(write("Miroz_config", text.str()).c_str(), 0));
    EXPECT_NE(std::string::npos, std::string(c.last_error().data()).find("too long"));

    // This chain does not grow, so the length bound cannot stop it; the depth of 100 references
    // must. D100 is undefined, which alone would not be an error.
    std::ostringstream deep;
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
        "\tmax_steps_running = 2\n"          // long form of maxjobs
        "  maxidle = 7\n"                     // blank indented
        "bob:\n"
        "type = user\n"                       // label, then the type on its own line
        "maxqueued = 30\n"                    // not indented
        "node1: type = machine\n"
        "\tmachine_home = $(MIROZ_BASE)/n1\n"
        "node0: type = machine\n"
        "\tmax_jobs_scheduled = 5\n"
        "alice: type = group\n"               // same label, other type
        "\tmaxjobs = 9\n"
        "alice: type = user\n"                // adds to the first alice
        "\tmax_total_tasks = 64\n",
        "MIROZ_BASE = /srv/mz\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();

    ConfigStanza *alice = c.find_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, alice);
    EXPECT_FALSE(alice->is_default());
    // The file sets max_steps_running and maxjobs finds it: the long and short forms name one key,
    // in either direction and in any case.
    EXPECT_EQ(2, alice->get_int("maxjobs", 0));
    EXPECT_EQ(2, alice->get_int("MAX_STEPS_RUNNING", 0));
    EXPECT_EQ(7, alice->get_int("max_steps_idle", 0));
    // The second alice stanza of type user is merged into the first, so maxjobs and maxidle from
    // the first remain next to this key.
    EXPECT_EQ(64, alice->get_int("max_total_tasks", 0));
    // A key is looked for in the stanza itself, then in the file's default stanza, then in the
    // built-in one. Alice therefore gets her own maxjobs of 2 and not the default's 4, but shares
    // fair_shares 10.
    EXPECT_EQ(10, alice->get_int("fair_shares", 0));     // from the file's "default"
    EXPECT_EQ(-1, alice->get_int("max_reservations", 0));  // from the built-in "default"
    // has_own ignores the defaults, although get_int has just answered 10 for the same key.
    EXPECT_FALSE(alice->has_own("fair_shares"));
    EXPECT_EQ(nullptr, alice->value("no_such_key"));
    alice->rel_ref("test");

    ConfigStanza *bob = c.find_stanza("bob", STANZA_USER);
    ASSERT_NE(nullptr, bob);
    // An unindented key still belongs to the stanza that is open, here bob.
    EXPECT_EQ(30, bob->get_int("max_steps_queued", 0));
    EXPECT_EQ(4, bob->get_int("maxjobs", 0));
    bob->rel_ref("test");

    ConfigStanza *group = c.get_stanza("alice", STANZA_GROUP);
    ASSERT_NE(nullptr, group);
    // Stanzas are told apart by label and type together, so the group alice does not mix with the
    // user alice.
    EXPECT_EQ(9, group->get_int("maxjobs", 0));
    group->rel_ref("test");

    // get_stanza accepts only an exact match and gives null, while find_stanza falls back to the
    // default stanza for the same name.
    EXPECT_EQ(nullptr, c.get_stanza("carol", STANZA_USER));
    ConfigStanza *carol = c.find_stanza("carol", STANZA_USER);
    ASSERT_NE(nullptr, carol);
    EXPECT_TRUE(carol->is_default());
    EXPECT_EQ(4, carol->get_int("maxjobs", 0));
    carol->rel_ref("test");
    EXPECT_EQ(nullptr, c.find_stanza("anything", STANZA_POOL));  // no default pool configured

    // Configured machines replace the built-in local one; name order.
    StanzaSet machines = c.select_tree(STANZA_MACHINE);
    // The count is fatal when wrong because the lines below index the set.
    ASSERT_EQ(2, machines.count());
    EXPECT_STREQ("node0", machines[0]->getMyName());
    EXPECT_STREQ("node1", machines[1]->getMyName());
    // A reference in the administration file is resolved with MIROZ_BASE from the global file.
    EXPECT_EQ("/srv/mz/n1", std::string(machines[1]->value("machine_home")));
    EXPECT_EQ(dir + "/admin", std::string(machines[0]->file()));
    // The line is that of the label node0, counted from 1 with the comment line at the top
    // included.
    EXPECT_EQ(13, machines[0]->line());
}

// A value is searched in the user's own sub-stanza, the class's default sub-stanza, the default
// class's default sub-stanza and last the built-in values. For short and alice, maxjobs 5 is her
// own, maxqueued 8 comes from the second step, maxidle 3 from the third and max_total_tasks -1
// from the last.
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

    const struct {
        const char *cls, *user, *key;
        int expected;
    } cases[] = {
        {"short", "alice", "maxjobs", 5},          // own
        {"short", "alice", "maxqueued", 8},        // from the class's default sub-stanza
        {"short", "alice", "maxidle", 3},          // from the default class's default sub-stanza
        {"short", "alice", "max_total_tasks", -1}, // built-in
        {"short", "zed", "maxqueued", 8},          // no own sub-stanza: the class's default
        {"short", "zed", "max_steps_queued", 8},
        {"long", "alice", "maxidle", 2},
        {"long", "alice", "max_total_tasks", 16},
        {"long", "alice", "maxjobs", 1},
        {"long", "zed", "maxidle", 3},             // class without a default sub-stanza
        {"nosuch", "zed", "maxjobs", 1},           // unknown class: the default class
    };
    for (const auto &t : cases) {
        ConfigStanza *cls = c.find_stanza(t.cls, STANZA_CLASS);
        ASSERT_NE(nullptr, cls) << t.cls;
        ConfigStanza *sub = cls->find_substanza(t.user);
        ASSERT_NE(nullptr, sub) << t.cls << "/" << t.user;
        EXPECT_EQ(STANZA_CLASS_USER, sub->type());
        // The fallback -99 cannot be mistaken for -1, which is a real value here.
        EXPECT_EQ(t.expected, sub->get_int(t.key, -99)) << t.cls << "/" << t.user << " " << t.key;
        sub->rel_ref("test");
        cls->rel_ref("test");
    }
    ConfigStanza *cls = c.get_stanza("short", STANZA_CLASS);
    EXPECT_EQ(20, cls->get_int("priority", 0));
    // The exact lookup gives null for zed, although find_substanza answered for him from the
    // defaults above.
    EXPECT_EQ(nullptr, cls->get_substanza("zed"));
    // Only the class's own sub-stanzas count, alice and default, not what it takes over from the
    // default class.
    EXPECT_EQ(2, cls->substanza_count());
    cls->rel_ref("test");
    ConfigStanza *user = c.find_stanza("alice", STANZA_USER);
    EXPECT_EQ(nullptr, user->find_substanza("alice"));  // only class stanzas have them
    user->rel_ref("test");
}

TEST_F(ConfigFiles, RereadingKeepsHeldStanzasAndCountsReads) {
    std::string path = with_admin("alice: type = user\n\tmaxjobs = 2\n", "X = 1\n");
    MzConfig c;
    // The count belongs to the whole process and other tests may have raised it, so only
    // differences from this value are checked.
    int before = MzConfig::global_config_count();
    ASSERT_EQ(0, c.config(path.c_str(), 0));
    EXPECT_EQ(before + 1, MzConfig::global_config_count());
    EXPECT_TRUE(c.isUptoDate());

    // This reference is kept across the re-read on purpose of the check below: the holder must
    // still see maxjobs 2 while a new lookup sees 3.
    ConfigStanza *held = c.find_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, held);

    write("admin", "alice: type = user\n\tmaxjobs = 3\n\tmaxidle = 1\n");
    // Writing a file is enough to make the configuration out of date; nothing is read again until
    // reInit.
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
    // X = $(X) is a reference loop, so the read fails. It is not counted, and X keeps the value 1
    // from the earlier read.
    EXPECT_EQ(-1, c.reInit());
    EXPECT_EQ(before + 2, MzConfig::global_config_count());
    EXPECT_EQ(1, c.param_int("X", 0));

    MzConfig::set_config_count(0);
    EXPECT_EQ(0, MzConfig::global_config_count());
}

// A reader holds the configuration lock while another thread calls reconfigure. The new value 22
// must not become visible until the reader lets go, after which the call has to finish with 0.
TEST_F(ConfigFiles, ReconfigureWaitsForReadersOfTheConfigurationLock) {
    std::string path = write("Miroz_config", "X = 1\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0));
    write("Miroz_config", "X = 22\n");

    SemaphoreConfig lock;
    // reconfigure takes its write hold on the lock installed here, so this must be done before the
    // thread starts.
    SemaphoreConfig::set_process_lock(&lock);
    lock.read_lock("reader");
    std::atomic<bool> done{false};
    std::atomic<int> rc{99};
    std::thread writer([&] {
        // rc is stored before done, so whoever sees done as true also sees the final result.
        rc = c.reconfigure();
        done = true;
    });
    // Gives the writer 100 ms to reach the lock. A thread that starts late only leaves done false,
    // so a slow host cannot make this check fail.
    usleep(100 * 1000);
    EXPECT_FALSE(done.load());  // the write hold waits for the reader
    EXPECT_EQ(1, c.param_int("X", 0));
    lock.unlock("reader");
    // Waits at most 500 times 10 ms, about 5 seconds, for the writer to finish.
    for (int i = 0; i < 500 && !done; i++) usleep(10 * 1000);
    EXPECT_TRUE(done.load());
    // The thread uses c, rc and done by reference, so it has to be joined before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(22, c.param_int("X", 0));
    // lock is a local object, so the process must stop pointing to it before the test returns.
    SemaphoreConfig::set_process_lock(nullptr);
}

TEST(ConfigValues, TypedReadsOfStanzaValues) {
    ConfigStanza *s = new ConfigStanza("t", STANZA_CLASS, "", 0);
    // The reference taken here is given up by the rel_ref at the end; the stanza is not deleted
    // directly.
    s->get_ref("test");
    // The fallback -7 shows up wherever the text is not a whole number that fits the type.
    // 3000000000 is beyond a 32-bit int, so get_int returns -7 while get_int64 returns the number;
    // the 20-digit negative value is too large for both.
    const struct {
        const char *text;
        int as_int;
        int64_t as_int64;
        int as_bool;  // -1: not a boolean
    } cases[] = {
        {"12", 12, 12, -1},      {" -1 ", -1, -1, -1},        {"1", 1, 1, 1},
        {"0", 0, 0, 0},          {"TRUE", -7, -7, 1},         {"off", -7, -7, 0},
        {"12x", -7, -7, -1},     {"", -7, -7, -1},            {"3000000000", -7, 3000000000LL, -1},
        {"-99999999999999999999", -7, -7, -1},
    };
    for (const auto &t : cases) {
        s->set("k", t.text);
        EXPECT_EQ(t.as_int, s->get_int("k", -7)) << t.text;
        // The key was set as k and is found as K, so stanza keys ignore case.
        EXPECT_EQ(t.as_int64, s->get_int64("K", -7)) << t.text;
        if (t.as_bool >= 0) {
            // The fallback is the opposite of the expected answer, so merely returning it would
            // fail.
            EXPECT_EQ(t.as_bool == 1, s->get_bool("k", t.as_bool != 1)) << t.text;
        } else {
            // Text that is no boolean must return whichever fallback is given, so both are tried.
            // 12 and -1 are valid integers but belong here too.
            EXPECT_TRUE(s->get_bool("k", true)) << t.text;
            EXPECT_FALSE(s->get_bool("k", false)) << t.text;
        }
    }
    s->rel_ref("test");
}

}  // namespace
