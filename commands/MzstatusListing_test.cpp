// The machine status listings from records and machines made here: the
// standard table, the field, raw, resource and MCM listings, the long and
// adapter blocks, the summary and the option exclusions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/CmdSupport.h"
#include "commands/MzstatusAdapterListing.h"
#include "commands/MzstatusClusterInfo.h"
#include "commands/MzstatusColumns.h"
#include "commands/MzstatusFieldListing.h"
#include "commands/MzstatusLongListing.h"
#include "commands/MzstatusOptions.h"
#include "commands/MzstatusRecord.h"
#include "commands/MzstatusShortListing.h"
#include "commands/MzstatusSummary.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzMachine.h"

namespace {

// The listings read options, column widenings and legend marks from the one shared
// mzstatusState(), so the fixture puts a default state in place before and after each test. Tests
// that make several listings also reset it by hand in between, since a flag left by one listing
// would change the next.
class MzstatusTest : public ::testing::Test {
  protected:
    void SetUp() override { mzstatusState() = MzstatusState(); }
    void TearDown() override { mzstatusState() = MzstatusState(); }

    // Gives a record with both daemons up and the states "Avail" and "Idle"; fields not set here
    // keep the record's own defaults, so a test sets just the values it is about.
    static MACH_STATUS_SHORT rec(const std::string &name, const std::string &arch = "x86_64",
                                 const std::string &opsys = "Linux") {
        MACH_STATUS_SHORT r;
        r.name = name;
        r.arch = arch;
        r.opsys = opsys;
        r.schedd_avail = r.startd_avail = 1;
        r.schedd_state = "Avail";
        r.startd_state = "Idle";
        return r;
    }
    // The second line of a table (the first machine).
    static std::string first_line(const std::string &table) {
        // The row starts after the header's newline. The table must have a header line: without
        // any newline, npos + 1 wraps to 0 and the first line would come back instead.
        size_t a = table.find('\n') + 1;
        return table.substr(a, table.find('\n', a) - a);
    }
};

TEST_F(MzstatusTest, StatesAreAbbreviated) {
    const struct {
        const char *state, *shown;
    } cases[] = {{"Avail", "Avail"},        {"running", "Run"},     {"Suspend", "Suspnd"},
                 {"Checkpointing", "Ckpt"}, {"Drained", "Drned"},   {"Draining", "Drning"},
                 {"Reserved", "Resrvd"},    {"Flushed", "(?\?\?)"}, {"Flushing", "(?\?\?)"},
                 {"Unknown", "(?\?\?)"},    {"", "(?\?\?)"}};
    for (const auto &c : cases) EXPECT_STREQ(c.shown, ShortenState(c.state)) << c.state;
    EXPECT_STREQ("(?\?\?)", ShortenState(nullptr));
    // The second argument tells whether something still runs: "Drain" with 0 has finished and
    // reads "Drained", with 1 it reads "Draining". Other states, such as "Busy", pass through
    // unchanged.
    EXPECT_EQ("Drained", StartdStateText("Drain", 0));
    EXPECT_EQ("Draining", StartdStateText("Drain", 1));
    EXPECT_EQ("Busy", StartdStateText("Busy", 0));
    EXPECT_STREQ("Flushed", ScheddStateText(3));
    EXPECT_STREQ("Down", ScheddStateText(7));
    EXPECT_STREQ("Unknown", ScheddStateText(5));
}

TEST_F(MzstatusTest, StandardTableColumnsAndBounds) {
    // Decimals are given up as the load grows so that the text stays within five characters:
    // 123.456 becomes 123.5, 1234.6 becomes 1235, and 250000 is bounded to 99999.
    const struct {
        double load;
        const char *shown;
    } loads[] = {{0.5, "0.50"}, {123.456, "123.5"}, {1234.6, "1235"}, {250000, "99999"}};
    for (const auto &l : loads) EXPECT_EQ(l.shown, load_text(l.load)) << l.load;

    std::vector<MACH_STATUS_SHORT> rs{rec("node1")};
    rs[0].schedd_state = "Flushed";
    rs[0].startd_state = "Drained";
    rs[0].idle = 20000;  // as the record holds it before the bound
    std::string t = StandardTable(rs);
    EXPECT_EQ(
        "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
        "node1                     (?\?\?)     0   0 Drned    0 0.00  9999 x86_64    Linux    \n",
        t);

    // 12000 queued jobs widen InQ, Act and Run for every machine; counts
    // beyond 999999 are bounded.
    rs.push_back(rec("node2"));
    rs[1].in_queue = 12000;
    // 5000000 is shown as 999999, which fills the widened six-character Act column exactly.
    rs[1].active = 5000000;
    std::string wide = StandardTable(rs);
    EXPECT_NE(std::string::npos, wide.find(" InQ    Act    Startd Run    LdAvg")) << wide;
    EXPECT_NE(std::string::npos, wide.find("node2                     Avail   12000 999999 Idle"))
        << wide;
}

TEST_F(MzstatusTest, LongNamesAreCutUnlessWide) {
    // The name is five characters longer than the standard 25-character Name column, so both the
    // cut and the widening can be seen.
    std::string name(30, 'n');
    std::vector<MACH_STATUS_SHORT> rs{rec(name)};
    // The standard table cuts the name to 25 characters without any mark, unlike the resource
    // listing, which ends a cut name with "-".
    EXPECT_EQ(0u, first_line(StandardTable(rs)).find(std::string(25, 'n') + " Avail"));
    mzstatusState().W_option = 1;
    std::string t = StandardTable(rs);
    // With W_option the column takes the length of the longest name: "Name" and 27 spaces make 31,
    // that is 30 for the name and one separating space.
    EXPECT_EQ(0u, t.find("Name" + std::string(27, ' ') + "Schedd")) << t;
    EXPECT_EQ(0u, first_line(t).find(name + " Avail")) << t;
}

TEST_F(MzstatusTest, RecordsSortByArchitectureSystemAndName) {
    // The keys apply in the order architecture, system, name: b comes first for "arm", d next
    // because "AIX" sorts before "Linux" within "x86", and a and c are then told apart by name.
    std::vector<MACH_STATUS_SHORT> rs{rec("c", "x86", "Linux"), rec("b", "arm", "Linux"),
                                      rec("a", "x86", "Linux"), rec("d", "x86", "AIX")};
    SortRecords(rs);
    std::string order;
    for (const MACH_STATUS_SHORT &r : rs) order += r.name;
    EXPECT_EQ("bdac", order);
}

TEST_F(MzstatusTest, FieldListingWidensAndRawKeepsFullTexts) {
    // The array may stay unset because the count of 0 passed with it says that no categories have
    // been taken yet.
    int bits[2];
    EXPECT_EQ(CAT_NAME, CheckUserFormat("n", bits, 0));
    EXPECT_EQ(CAT_CLUSTER, CheckUserFormat("X", bits, 0));
    // Letter case decides: "n" and "X" are categories, while "N" and "x" are outside the table and
    // give -1.
    EXPECT_EQ(-1, CheckUserFormat("N", bits, 0));
    EXPECT_EQ(-1, CheckUserFormat("x", bits, 0));
    // A repeated category is refused by the list reader.
    {
        // The words are writable arrays in a list ended by a null pointer, as in argv. The reader
        // gets the address of a cursor, so it can move on without changing the array itself.
        char w1[] = "%n", w2[] = "%n";
        char *words[] = {w1, w2, nullptr};
        char **cursor = words;
        int list[USER_FORMAT_CAPACITY], count = 0;
        EXPECT_EQ(-1, GetUserFormatList(&cursor, list, &count, CheckUserFormat));
    }

    std::vector<MACH_STATUS_SHORT> rs{rec("small"), rec("big")};
    rs[0].virtual_memory = 1000;
    rs[0].load_average = 1.5;
    rs[0].schedd_state = "Draining";
    // 3000000000 is above 2147483648, so the FreeVMemory column grows from 12 to 20 characters for
    // both machines, including the one with 1000.
    rs[1].virtual_memory = 3000000000LL;
    // 1500 is beyond 999.99, so it is written as 1.50e+03 and the LdAvg column is widened, while
    // the other machine keeps the plain 1.50.
    rs[1].load_average = 1500;
    // The listings are given records sorted beforehand; architecture and system are equal here, so
    // the name puts "big" before "small".
    SortRecords(rs);
    // Columns follow the order of this vector, not the value of the bits: FreeVMemory (0x2000)
    // stands before LdAvg (0x100).
    std::vector<int> cats{CAT_NAME, CAT_VIRTUAL_MEMORY, CAT_LOAD};
    std::string t = FieldTable(rs, cats);
    EXPECT_EQ(
        "Name                      FreeVMemory          LdAvg      \n"
        "big                       3000000000           1.50e+03   \n"
        "small                     1000                 1.50       \n",
        t);
    // Raw lines have no padding and keep the state whole, "Draining" instead of "Drning", but the
    // load has the same short form as in the table.
    std::string raw = RawLines(rs, {CAT_NAME, CAT_SCHEDD_STATE, CAT_LOAD});
    EXPECT_EQ("big!Avail!1.50e+03\nsmall!Draining!1.50\n", raw);

    // Without a large value the column keeps 12 and 32-bit numbers.
    mzstatusState() = MzstatusState();
    std::vector<MACH_STATUS_SHORT> one{rec("m")};
    one[0].virtual_memory = 1000;
    // A task limit of -1 is shown as it is, not raised to 0.
    one[0].max_tasks = -1;
    EXPECT_EQ(
        "Name                      FreeVMemory  MaxT \n"
        "m                         1000         -1   \n",
        FieldTable(one, {CAT_NAME, CAT_VIRTUAL_MEMORY, CAT_MAX_TASKS}));
}

TEST_F(MzstatusTest, ResourceListingMarksAndLegends) {
    // The "#" and "-" marks count towards the 30 characters: a 40-character name is cut to 29 and
    // "-" when the startd is up, and to 28 and "-#" when it is down. A 29-character name still has
    // room for "#". With -W nothing is cut, so the text may pass 30.
    const struct {
        int length, up, wide;
        std::string shown;
    } names[] = {
        {30, 1, 0, std::string(30, 'm')},       {40, 1, 0, std::string(29, 'm') + "-"},
        {29, 0, 0, std::string(29, 'm') + "#"}, {40, 0, 0, std::string(28, 'm') + "-#"},
        {40, 0, 1, std::string(40, 'm') + "#"},
    };
    for (const auto &c : names) {
        mzstatusState().W_option = c.wide;
        MACH_STATUS_SHORT r = rec(std::string(size_t(c.length), 'm'));
        r.startd_avail = c.up;
        EXPECT_EQ(c.shown, ResourceMachineText(r)) << c.length << c.up << c.wide;
        EXPECT_EQ(c.shown, McmMachineText(r)) << c.length << c.up << c.wide;
    }
    // The last case leaves W_option at 1, which would widen the listings compared below.
    mzstatusState() = MzstatusState();

    std::vector<MACH_STATUS_SHORT> none{rec("a")};
    EXPECT_EQ(
        "mzstatus: No machine in the list of specified machine(s) is configured to use "
        "consumable resources.\n",
        ResourceListing(none));
    EXPECT_EQ(
        "mzstatus: No machine in the list of specified machine(s) is configured to use "
        "MCMs.\n",
        McmListing(none));

    // Texts of one machine's resources: equal texts once, "*" outside the
    // SCHEDULE_BY_RESOURCES list, "+" from the startd.
    mzstatusState().schedule_by_resources_list = {"consumablememory"};
    MzMachine m("down.example");
    // Names, totals, available values and flags are parallel lists: entries at the same position
    // describe one resource, so they need the same number of inserts in the same order. The second
    // and third entries agree in all four, which makes their texts equal and leaves one
    // "licenses*(4,4)".
    for (const char *n : {"ConsumableMemory", "licenses", "licenses"})
        m.status_resource_names.insert(string(n));
    for (const char *v : {"100", "4", "4"}) {
        m.status_resource_totals.insert(string(v));
        m.status_resource_available.insert(string(v));
    }
    for (int f : {int(MzMachine::STATUS_RESOURCE_FROM_STARTD), 0, 0})
        m.status_resource_flags.insert(f);
    // The record takes its startd availability from this state, which is what puts "#" after the
    // name and brings the last legend into the listing.
    m.startd_state = "Down";
    MACH_STATUS_SHORT r;
    // ConsumableMemory gets no "*" although the list holds it in small letters, so names are
    // matched without regard to case. "licenses" is not in the list and gets one.
    CreateMachStatusShort(&m, &r, "");
    EXPECT_EQ("ConsumableMemory+(100,100) licenses*(4,4)", r.resources);
    std::vector<MACH_STATUS_SHORT> rs{r};
    EXPECT_EQ(
        "Machine                        Consumable Resource(Available, Total)            \n"
        "------------------------------ -------------------------------------------------\n"
        "down.example#                  ConsumableMemory+(100,100) licenses*(4,4)        \n"
        "\n"
        "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
        "list.\n"
        "Resources with \"+\" appended to their names have the Total value reported from "
        "Startd.\n"
        "Miroz_startd daemons of machines with \"#\" appended to their names are down.\n",
        ResourceListing(rs));
    // The next cluster starts without this cluster's legends.
    mzstatusState().clearLegends();
    MACH_STATUS_SHORT up = rec("up");
    up.resources = "x(1,1)";
    std::vector<MACH_STATUS_SHORT> next{up};
    // The marks behind the legends live in the shared state, so they outlast one listing until
    // they are cleared. This machine is up and sets no "#" mark, so the legend must stay away.
    EXPECT_EQ(std::string::npos, ResourceListing(next).find("Miroz_startd daemons"));
}

TEST_F(MzstatusTest, McmListingUnderItsHeader) {
    MzMachine m("n1");
    m.rset_support_type = 0;
    // Each line of the MCM text is indented below the machine name and its own tab is kept; the
    // long listing instead folds the same kind of text into one line.
    m.status_mcm_texts.insert(string("MCM0:\n\tCPUs: (0-3)\n"));
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(&m, &r, "");
    std::vector<MACH_STATUS_SHORT> rs{r};
    EXPECT_EQ(
        "Machine               MCM details \n"
        "--------------------- -------------------------------------------------\n"
        "n1\n"
        "             MCM0:\n"
        "             \tCPUs: (0-3)\n",
        McmListing(rs));
}

TEST_F(MzstatusTest, ClassListsFollowTheStarters) {
    struct Class {
        const char *name;
        int configured, in_use, flags;
    };
    // In the first case a's 5 configured are cut to the limit of 4. Free starters are 4 - (1 + 2)
    // = 1, so a shows min(5 - 1, 1) = 1, and b, with 2 of 2 in use, is left out instead of shown
    // as b(0). In the fourth, flag 2 marks draining: a still has one in use and is draining, b has
    // none and is drained.
    const struct {
        int max_starters, runs_here;
        const char *state;
        std::vector<Class> classes;
        const char *configured, *available, *draining, *drained;
    } cases[] = {
        // Four starters, three in use: one free, whatever the class has.
        {4, 1, "Busy", {{"a", 5, 1, 0}, {"b", 2, 2, 0}}, "a(4) b(2) ", "a(1) ", "", ""},
        // No startd configured: no class is configured or available.
        {4, 0, "Idle", {{"a", 5, 0, 0}}, "", "", "", ""},
        // A startd that is down has neither free nor draining classes.
        {4, 1, "Down", {{"a", 2, 1, 2}, {"b", 2, 0, 0}}, "a(2) b(2) ", "", "", ""},
        // Draining classes: those still running drain, the others are drained.
        {8,
         1,
         "Idle",
         {{"a", 2, 1, 2}, {"b", 2, 0, 2}, {"c", 1, 0, 0}},
         "a(2) b(2) c(1) ",
         "c(1) ",
         "a ",
         "b "},
        // A negative starter limit means no limit.
        {-5, 1, "Idle", {{"a", 3, 0, 0}}, "a(3) ", "a(3) ", "", ""},
    };
    for (const auto &c : cases) {
        MzMachine m("n");
        m.status_max_starters = c.max_starters;
        m.status_startd_runs_here = c.runs_here;
        m.startd_state = c.state;
        for (const Class &k : c.classes) {
            // The four class lists are parallel, so one value must go into each for every class; a
            // skipped insert would shift the values of the classes after it.
            m.status_class_names.insert(string(k.name));
            m.status_class_configured.insert(k.configured);
            m.status_class_in_use.insert(k.in_use);
            m.status_class_flags.insert(k.flags);
        }
        // MachineClassLists fills these by reference; declaring them inside the loop gives each
        // case empty texts to start from.
        std::string conf, avail, draining, drained;
        MachineClassLists(&m, conf, avail, draining, drained);
        EXPECT_EQ(c.configured, conf) << c.state << c.max_starters;
        EXPECT_EQ(c.available, avail) << c.state << c.max_starters;
        EXPECT_EQ(c.draining, draining) << c.state << c.max_starters;
        EXPECT_EQ(c.drained, drained) << c.state << c.max_starters;
    }
}

TEST_F(MzstatusTest, LongBlockKeysAndValues) {
    MzMachine *m = new MzMachine("n1.example");
    // The machine is made with new and kept by a counted reference; rel_ref at the end gives it
    // back, so nothing deletes it directly and it must not be used after that.
    m->get_ref("test");
    // "Drain" with no running tasks reads "Drained" in the block.
    m->startd_state = "Drain";
    m->startd_running = 0;
    m->keyboard_idle = 12345;
    m->large_page_size = 0;
    m->rset_support_type = 0;
    // The text goes on a single line of the block: the newline and tab become two spaces, the run
    // of four spaces shrinks to one, and the last newline becomes a closing space.
    m->status_mcm_texts.insert(string("MCM0:\n\tCPUs:    (0-1)\n"));
    m->status_max_starters = 2;
    // A negative limit means no limit and is shown as the largest 32-bit int, 2147483647.
    m->status_max_dstg_starters = -1;
    m->status_running_steps.insert(string("n1.1.0"));
    // A step that is entered twice, as when several of its tasks run here, is listed once.
    m->status_running_steps.insert(string("n1.1.0"));
    m->status_running_steps.insert(string("n1.2.0"));
    MzSwitchAdapter *s1 = new MzSwitchAdapter("sw0", "switch", 4);
    s1->network_id = 7;
    // An adapter that is not ready shows 0 of its 4 windows as available. Both switch adapters are
    // on network 7, which still appears once, as 7:1.
    s1->ready = false;
    MzSwitchAdapter *s2 = new MzSwitchAdapter("sw1", "switch", 4);
    s2->network_id = 7;
    MzAdapter *e1 = new MzAdapter("eth0", "ethernet");
    // Equal to e1 in name and type, so the two give one text. The unnamed adapter is kept as
    // "(ethernet,)" in the long block but is left out of the adapter block.
    MzAdapter *e2 = new MzAdapter("eth0", "ethernet");
    MzAdapter *unnamed = new MzAdapter("", "ethernet");
    // The casts give the list elements one common type; with mixed pointer types the braces could
    // not be deduced as an initializer list.
    for (MzAdapter *a :
         {static_cast<MzAdapter *>(s1), static_cast<MzAdapter *>(s2), e1, e2, unnamed})
        m->adapter_list.insert_last(a);
    MACH_STATUS_LONG r;
    CreateMachStatusLong(m, &r, "", nullptr);
    std::string out = DisplayLongFormat(&r);
    for (const char *text :
         {"State               = Drained\n", "KeyboardIdle        = 9999\n",
          "LargePageSize       = undefined\n", "FabricConnectivity  = 7:1\n",
          "Max_Dstg_Starters   = 2147483647\n", "RSetSupportType     = RSET_MCM_AFFINITY\n",
          "Mcms                = MCM0:  CPUs: (0-1) \n", "Running Steps       = n1.1.0 n1.2.0\n"})
        EXPECT_NE(std::string::npos, out.find(text)) << text << out;
    EXPECT_NE(std::string::npos,
              out.find("Adapter             = sw0(switch,,0/4 windows) sw1(switch,,4/4 windows) "
                       "eth0(ethernet,) (ethernet,)\n"))
        << out;
    EXPECT_EQ(0u, out.find("Name                = n1.example\nMachine             = n1.example\n"));
    // A null record gives the separator line of 79 "=" instead of a block.
    EXPECT_EQ(std::string(79, '=') + "\n", DisplayLongFormat(nullptr));

    // The adapter block: named adapters, equal ones once.
    ADAPTER_STATUS_LONG a;
    CreateAdapterStatusLong(m, &a);
    EXPECT_EQ("n1.example\nsw0(switch,,0/4 windows)\nsw1(switch,,4/4 windows)\neth0(ethernet,)\n\n",
              DisplayAdapterLongFormat(&a));
    MzMachine bare("bare");
    // The same record is filled again on purpose: "bare" has no adapters, so anything left from
    // the first machine would show up here.
    CreateAdapterStatusLong(&bare, &a);
    EXPECT_EQ("bare\n\n", DisplayAdapterLongFormat(&a));
    m->rel_ref("test");
}

TEST_F(MzstatusTest, JoinsStopBeforeTheLimit) {
    std::vector<std::string> parts(3, std::string(4000, 'x'));
    std::string joined = VectorStringToChar3(parts, 1);
    // Two texts and one space make 4000 + 1 + 4000 = 8001. The third would bring the length to
    // 12002, so it is left out whole, not cut.
    EXPECT_EQ(8001u, joined.size());
    EXPECT_EQ("a b", VectorStringToChar3({"a", "b"}, 1));
    EXPECT_EQ("ab", VectorStringToChar3({"a", "b"}, 0));
    EXPECT_EQ("", VectorStringToChar3({}, 1));
    // Here the limit is an argument and the cut may fall inside a text: "a bc" has 4 characters
    // and is stopped at 3.
    EXPECT_EQ("a b", VectorStringToChar4({"a", "bc"}, " ", 3));
}

TEST_F(MzstatusTest, SummaryOfTheConfiguredMachines) {
    // The number after the name is 1 for a SUBMIT_ONLY machine. "gone" has no record and is
    // reported absent; "cm" has none either but is not, being the active central manager.
    MachStatusSummary s({{"n1", 0}, {"n2", 0}, {"cm", 0}, {"sub", 1}, {"gone", 0}});
    s.AppendToArchOpsysSummary("x", "y", 2, 1);
    s.AppendToArchOpsysSummary("x", "z", 0, 0);
    // The second call for x/y adds to the first: 2 machines, 2 + 1 = 3 jobs and 1 + 3 = 4 running
    // tasks. These calls alone feed the counts; the record updates below decide who is present.
    s.AppendToArchOpsysSummary("x", "y", 1, 3);
    MACH_STATUS_SHORT r1 = rec("n1"), r2 = rec("n2"), extra = rec("stray");
    s.UpdateMachStatusSummary(r1);
    s.UpdateMachStatusSummary(r2);
    s.UpdateMachStatusSummary(extra);
    SummaryContext c;
    // An active manager that differs from the defined one brings the "unusable" and "Alternate"
    // lines; where both names are equal, as in the second summary, a single line remains.
    c.active_cm = "cm";
    c.central_manager = "cm0";
    c.scheduler_name = "BACKFILL";
    c.negotiator_interval_disabled = 1;
    EXPECT_EQ(
        "x/y                         2 machines      3  jobs      4  running tasks\n"
        "x/z                         1 machines      0  jobs      0  running tasks\n"
        "Total Machines              3 machines      3  jobs      4  running tasks\n"
        "\n"
        "The Central Manager is defined on cm0, but is unusable\n"
        "Alternate Central Manager is serving from cm\n"
        "\n"
        "The BACKFILL scheduler is in use\n"
        "\n"
        "Negotiator interval has been disabled.\n"
        "Cluster name is c1\n"
        "\n"
        "The following machine is marked SUBMIT_ONLY\n"
        "sub\n"
        "\n"
        "The following machine is absent\n"
        "gone\n"
        "\n"
        "\n"
        "The following machine is present, but not on the machine_list.\n"
        "stray\n",
        s.DisplaySummary("c1", c));

    // With nothing on the machine list, all of it counts as present. Empty architecture and system
    // texts become "Unknown Arch", and an empty cluster name drops its line.
    MachStatusSummary empty({});
    empty.AppendToArchOpsysSummary("", "", 0, 0);
    SummaryContext same;
    same.active_cm = same.central_manager = "cm";
    same.scheduler_name = "MZ_DEFAULT";
    EXPECT_EQ(
        "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
        "Total Machines              1 machines      0  jobs      0  running tasks\n"
        "\n"
        "The Central Manager is defined on cm\n"
        "\n"
        "The MZ_DEFAULT scheduler is in use\n"
        "\n"
        "All machines on the machine_list are present.\n",
        empty.DisplaySummary("", same));
}

TEST_F(MzstatusTest, FloatingResourcesByName) {
    // The values are given as name, total, available, while the columns show available first. Rows
    // are sorted by name, the 35-character name is cut to 28 and "-*" to fit 30, and "zeta" has no
    // "*" because "ZETA" matches it without regard to case.
    std::vector<FloatingResource> items{
        {"zeta", 10, 5}, {std::string(35, 'a'), 20000000000000ULL, 1}, {"beta", 3, 3}};
    std::string t = FloatingResourceListing(items, {"ZETA", "beta"});
    EXPECT_EQ(
        "Floating Resource              Available            Total               \n"
        "------------------------------ -------------------- --------------------\n" +
            std::string(28, 'a') +
            "-* 1                    20000000000000      \n"
            "beta                           3                    3                   \n"
            "zeta                           5                    10                  \n"
            "\n"
            "Resources with \"*\" appended to their names are not in the "
            "SCHEDULE_BY_RESOURCES list.\n",
        t);
    EXPECT_EQ("mzstatus: No floating consumable resource is defined in this Mirozen cluster.\n",
              FloatingResourceListing({}, {}));
}

TEST_F(MzstatusTest, OptionExclusionsAreOneSided) {
    // Each case asks whether opt may follow an option already seen. The answer depends on the
    // order: R after M is refused but M after R is not, and a after C is refused but C after a is
    // not.
    const struct {
        char opt;
        const char *seen;
        bool refused;
    } cases[] = {
        {'f', "l", true},  {'M', "R", false}, {'R', "M", true},  {'a', "l", false},
        {'l', "a", false}, {'C', "a", false}, {'a', "C", true},  {'b', "h", true},
        {'h', "b", true},  {'B', "h", true},  {'l', "W", false}, {'P', "B", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.refused, !MzstatusOptions::refusal(c.opt, c.seen).empty())
            << c.opt << " after " << c.seen;
    // The message names the whole set of options that -f excludes, not just the one that was seen.
    EXPECT_EQ(
        "mzstatus: 2512-039 The -f option is not compatible with any of the following "
        "options: -B, -C, -F, -M, -P, -R, -a, -b, -l, -r.\n",
        MzstatusOptions::refusal('f', "l"));
}

}  // namespace

namespace {

// A machine with a value in most key lines of the long block.
MzMachine *long_block_machine(const char *name, int64_t large_page_size, double load,
                              int64_t stamp) {
    MzMachine *m = new MzMachine(name);
    m->architecture = "x86_64";
    m->opsys = "Linux6";
    m->swap_space = -5;  // shown as 0
    m->disk = 2048;
    m->tmp = 99;
    m->keyboard_idle = 17;
    m->load_average = load;
    m->pool_list.insert(3);
    m->pool_list.insert(11);
    m->feature_list.insert(string("gpu"));
    m->feature_list.insert(string("fast"));
    m->total_real_memory = 65536;
    m->real_memory = 32768;
    // Shown as -1, unlike the negative swap space, which is raised to 0.
    m->free_real_memory = -1;
    // The size is in bytes: 1536 * 1024 shows as 1.5 mb, so 3 pages make 4.5 mb of large page
    // memory and 1 free page 1.5 mb. A size of 4096 shows as 4 kb.
    m->large_page_size = large_page_size;
    m->large_page_count = 3;
    m->large_page_free = 1;
    m->pages_freed = 5000000000LL;
    m->pages_scanned = -2;
    m->cpus = 16;
    m->machine_speed = 1.5;
    m->master_node_exclusive = 1;
    m->custom_metric = -4;
    m->subnet = "10.1.2";
    m->startd_state = "Busy";
    m->startd_running = 3;
    // The three times are set apart so that a mixed-up field shows: with a stamp of 22:13:20 the
    // configuration time reads 22:11:40 and the state was entered at 22:12:30.
    m->startd_configtime = stamp - 100;
    m->startd_enteredstate = int(stamp - 50);
    m->status_time_stamp = stamp;
    m->status_max_starters = 4;
    m->status_max_dstg_starters = 2;
    m->status_prestarted_starters = 1;
    m->status_startd_runs_here = 1;
    m->status_start_expr = "T";
    m->status_machine_mode = "batch";
    m->status_class_names.insert(string("small"));
    m->status_class_configured.insert(4);
    // 3 of 4 are in use under a limit of 4 starters, which gives small(4) as configured and
    // small(1) as available.
    m->status_class_in_use.insert(3);
    m->status_class_flags.insert(0);
    m->status_running_steps.insert(string("s1.4.0"));
    m->schedd_state = MzMachine::SCHEDD_DOWN;
    m->schedd_running = 2;
    m->schedd_idle = 7;
    m->schedd_queued = 9;
    m->rset_support_type = 1;
    m->smt_state = 1;
    m->status_power_policy = "off";
    // Together with the policy "off" this mode is shown as "unknown".
    m->status_power_mode = "ignored";
    // Takes the reference for the caller, who must end with rel_ref("test").
    m->get_ref("test");
    return m;
}

}  // namespace

TEST_F(MzstatusTest, LongBlockGolden) {
    // The block prints times in local time, so the zone is fixed; tzset() makes the C library take
    // up the changed variable before the first time is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    MzMachine *m = long_block_machine("g1.example", 1536 * 1024, 2.75, 1700000000);
    MACH_STATUS_LONG r;
    CreateMachStatusLong(m, &r, "", nullptr);
    // The whole block is compared, so key order, padding and trailing spaces are fixed too. It has
    // no Mcms line, because the resource set type is 1 and not 0.
    const char *golden =
        "Name                = g1.example\n"
        "Machine             = g1.example\n"
        "Arch                = x86_64\n"
        "OpSys               = Linux6\n"
        "SYSPRIO             = \n"
        "MACHPRIO            = \n"
        "VirtualMemory       = 0 kb\n"
        "Disk                = 2048 kb\n"
        "KeyboardIdle        = 17\n"
        "Tmp                 = 99 kb\n"
        "LoadAvg             = 2.750000\n"
        "ConfiguredClasses   = small(4) \n"
        "AvailableClasses    = small(1) \n"
        "DrainingClasses     = \n"
        "DrainedClasses      = \n"
        "Pool                = 3 11 \n"
        "FabricConnectivity  = \n"
        "Adapter             = \n"
        "Feature             = gpu fast \n"
        "Max_Starters        = 4\n"
        "Max_Dstg_Starters   = 2\n"
        "Prestarted_Starters = 1\n"
        "Total Memory        = 65536 mb\n"
        "Memory              = 32768 mb\n"
        "FreeRealMemory      = -1 mb\n"
        "LargePageSize       = 1.5 mb\n"
        "LargePageMemory     = 4.5 mb\n"
        "FreeLargePageMemory = 1.5 mb\n"
        "PagesFreed          = 5000000000\n"
        "PagesScanned        = -2\n"
        "PagesPagedIn        = 0\n"
        "PagesPagedOut       = 0\n"
        "ConsumableResources = \n"
        "ConfigTimeStamp     = Tue Nov 14 22:11:40 2023\n"
        "Cpus                = 16\n"
        "RSetSupportType     = RSET_CONSUMABLE_CPUS\n"
        "Speed               = 1.500000\n"
        "Subnet              = 10.1.2\n"
        "MasterMachPriority  = 1.000000\n"
        "CustomMetric        = -4\n"
        "StartdAvail         = 1\n"
        "State               = Busy\n"
        "EnteredCurrentState = Tue Nov 14 22:12:30 2023\n"
        "START               = T\n"
        "SUSPEND             = \n"
        "CONTINUE            = \n"
        "VACATE              = \n"
        "KILL                = \n"
        "Machine Mode        = batch\n"
        "Running Tasks       = 3\n"
        "ScheddAvail         = 0\n"
        "ScheddState         = Down\n"
        "ScheddRunning       = 2\n"
        "Pending             = 0\n"
        "Starting            = 0\n"
        "Idle                = 7\n"
        "Unexpanded          = 0\n"
        "Held                = 0\n"
        "Removed             = 0\n"
        "RemovedPending      = 0\n"
        "Completed           = 0\n"
        "TotalJobs           = 9\n"
        "Running Steps       = s1.4.0\n"
        "ReservationPermitted= F\n"
        "Reservations        = \n"
        "SMT                 = Enabled\n"
        "PowerMgmtPolicy     = off\n"
        "Power Mode          = unknown\n"
        "TimeStamp           = Tue Nov 14 22:13:20 2023\n";
    EXPECT_EQ(golden, DisplayLongFormat(&r));
    m->rel_ref("test");
}

// One writer for many machines gives each block as it is alone, whatever
// the blocks before it held (the writer keeps the texts of values it saw).
TEST_F(MzstatusTest, LongBlocksInOneTextAreEachAsAlone) {
    setenv("TZ", "UTC", 1);
    tzset();
    // Neighbours differ in page size, load or stamp, and later ones return to earlier values, so a
    // kept text used for the wrong value would show. The -0.0 of "d" compares equal to 0.0 but
    // prints with a minus sign.
    std::vector<MzMachine *> machines = {
        long_block_machine("a", 1536 * 1024, 2.75, 1700000000),
        long_block_machine("b", 0, 0.5, 1700000000),
        long_block_machine("c", 1536 * 1024, 2.75, 1600000000),
        long_block_machine("d", 4096, -0.0, 0),
        long_block_machine("e", 4096, 2.75, 1700000000),
    };
    machines[1]->startd_state = "Down";  // no configuration time
    machines[2]->rset_support_type = 0;  // an Mcms line
    machines[2]->status_mcm_texts.insert(string("MCM0:\n\tCPUs:    (0-3)\n"));
    machines[3]->status_max_starters = -1;  // no run policy: no START, no classes
    LongBlockWriter writer;
    std::string together, alone;
    // One record is refilled for all machines while "fresh" starts new each time, so a field left
    // from the machine before, such as the Mcms text of "c", would make the two texts differ.
    MACH_STATUS_LONG reused;
    for (MzMachine *m : machines) {
        together += LongSeparator();
        CreateMachStatusLong(m, &reused, "", nullptr);
        writer.append(together, reused);
        MACH_STATUS_LONG fresh;
        CreateMachStatusLong(m, &fresh, "", nullptr);
        alone += DisplayLongFormat(nullptr) + DisplayLongFormat(&fresh);
    }
    EXPECT_EQ(alone, together);
    // The same blocks into the kept text of an answer, as the command makes
    // them.
    BlockText kept;
    LongBlockWriter again;
    for (MzMachine *m : machines) {
        kept.append(LongSeparator());
        CreateMachStatusLong(m, &reused, "", nullptr);
        again.append(kept, reused);
    }
    std::string printed;
    for (const char *piece : kept.pieces()) printed += piece;
    EXPECT_EQ(together, printed);
    // The comparisons above would also pass if both sides were wrong in the same way; these two
    // lines fix the actual texts for page sizes 0 and 4096.
    EXPECT_NE(std::string::npos, together.find("LargePageSize       = undefined\n"));
    EXPECT_NE(std::string::npos, together.find("LargePageSize       = 4 kb\n"));
    for (MzMachine *m : machines) m->rel_ref("test");
}

// The kept text of an answer gives back what was appended, in order, in
// pieces each ended by a NUL, across its chunks (the first of two
// megabytes, the others of eight) and with a text longer than a chunk; a
// cleared one gives only what came after.
TEST(BlockTextTest, PiecesHoldWhatWasAppendedAcrossChunks) {
    std::vector<std::string> texts;
    // Lengths run from 1 to 3001 and start again, about 9 million bytes in all, enough to fill the
    // first chunk and go on into the next. The letter changes with each text, so pieces out of
    // order would be noticed.
    for (int i = 0; i < 6000; i++)
        texts.push_back(std::string(size_t(1 + i % 3001), char('a' + i % 26)));
    texts.push_back(std::string(9u << 20, 'z'));  // longer than a chunk
    texts.push_back("last\n");
    BlockText kept;
    std::string expected;
    // Round 0 appends all the texts. Round 1 starts at index 1 in steps of 2, which skips the long
    // text at index 6000 but takes "last\n" at 6001; it also fills a BlockText that was used and
    // cleared.
    for (int round = 0; round < 2; round++) {
        kept.clear();
        expected.clear();
        for (size_t i = round; i < texts.size(); i += 1 + round) {
            kept.append(texts[i]);
            expected += texts[i];
        }
        kept.append("", 0);  // nothing
        std::string got;
        size_t longest = 0;
        const std::vector<size_t> &lengths = kept.lengths();
        // An assertion that stops the test, because the loop below reads lengths by position and
        // would run past the end if there were fewer of them.
        ASSERT_EQ(kept.pieces().size(), lengths.size());
        size_t at = 0;
        for (const char *piece : kept.pieces()) {
            // strlen works only because each piece ends with a NUL; a missing one would make the
            // length disagree with lengths().
            size_t n = strlen(piece);
            EXPECT_GT(n, 0u);
            EXPECT_EQ(n, lengths[at++]);
            // The long text makes a piece of exactly its own length, with nothing joined to it.
            // Elsewhere a piece may pass 1 MB by the last text added, at most 3001 bytes.
            longest = std::max(longest, n);
            got.append(piece, n);
        }
        ASSERT_EQ(expected.size(), got.size()) << "round " << round;
        // Compared inside EXPECT_TRUE, so a failure does not print two texts of several megabytes.
        EXPECT_TRUE(expected == got) << "round " << round;
        // A piece is closed past 1 MB, so only the long text makes a longer one.
        if (round == 0)
            EXPECT_EQ(size_t(9u << 20), longest);
        else
            EXPECT_LE(longest, size_t(1024 * 1024 + 3001));
        // Asked again, the same pieces.
        std::string twice;
        for (const char *piece : kept.pieces()) twice += piece;
        EXPECT_TRUE(expected == twice);
    }
    BlockText none;
    EXPECT_TRUE(none.pieces().empty());
    EXPECT_TRUE(none.lengths().empty());
}

TEST_F(MzstatusTest, FieldsBoundEveryCountAndRawShowsItWhole) {
    std::vector<MACH_STATUS_SHORT> rs{rec("wide")};
    // The reference stays valid because nothing is added to the vector after it is taken.
    MACH_STATUS_SHORT &r = rs[0];
    r.schedd_state = "Draining";
    r.startd_state = "Drained";
    // The table bounds counts to their columns: 1234567 shows as 999999, -5 as 0, and 12345 idle
    // and 10000 cpus as 9999. The raw line gives all of them unchanged.
    r.in_queue = 1234567;
    r.active = -5;
    r.running = 2000000;
    r.idle = 12345;
    r.max_tasks = -1;
    r.cpus = 10000;
    r.virtual_memory = -1;
    // Widening goes column by column: Memory grows to 20 characters for this value, while
    // FreeVMemory and FreeDisk stay at 12.
    r.memory = 5000000000LL;
    r.disk = 7;
    r.load_average = 1234.5;
    r.custom_metric = -3;
    std::vector<int> all{CAT_NAME,           CAT_SCHEDD_AVAIL,  CAT_STARTD_AVAIL, CAT_SCHEDD_STATE,
                         CAT_STARTD_STATE,   CAT_IN_QUEUE,      CAT_ACTIVE,       CAT_RUNNING,
                         CAT_LOAD,           CAT_IDLE,          CAT_OPSYS,        CAT_ARCH,
                         CAT_VIRTUAL_MEMORY, CAT_MEMORY,        CAT_DISK,         CAT_MAX_TASKS,
                         CAT_CPUS,           CAT_CUSTOM_METRIC, CAT_CLUSTER};
    // The cluster name is empty, so the line ends with the "!" that stands before it; an empty
    // field still keeps its place.
    EXPECT_EQ(
        "wide!1!1!Draining!Drained!1234567!-5!2000000!1.23e+03!12345!Linux!x86_64!-1!5000000000!7!"
        "-1!10000!-3!\n",
        RawLines(rs, all));
    EXPECT_EQ(
        "Name                      ScA  StA  Schedd   Startd   InQ     Act     Run     LdAvg       "
        "Idle  OpSys    Arch     FreeVMemory  Memory               FreeDisk     MaxT  Cpus  "
        "CustMetric   ClusterName \n"
        "wide                      1    1    Drning   Drned    999999  0       999999  1.23e+03    "
        "9999  Linux    x86_64   -1           5000000000           7            -1    9999  -3     "
        "                  \n",
        FieldTable(rs, all));
}
