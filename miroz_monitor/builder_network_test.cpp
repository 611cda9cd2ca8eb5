// The network setters, the reading of a network statement and the turning
// of an Adapter requirement into the MPI choice.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_network.h"

#include "miroz_monitor/builder_reader.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Log lines in the order the monitor printed them. SetUp empties the list, and some tests empty it
// again midway so that a check covers only the call just made.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

// Searches each collected line for a substring, so a test can name just a catalog number such as
// 2539-150 and leave the rest of the wording open.
bool saw(const std::string &code) {
    for (const auto &s : seen)
        if (s.find(code) != std::string::npos) return true;
    return false;
}

// The setters under test write to the current step and to global flags rather than return results,
// so the fixture resets both around each test.
class Network : public ::testing::Test {
  protected:
    // The collector is installed before the steps are initialised, so a message logged during the
    // set-up would also land in seen and fail the tests that expect it empty.
    void SetUp() override {
        seen.clear();
        DebugFlags = D_ALWAYS | D_NOHEADER;
        ExternDprintfRoutine = collect;
        builder_steps_init();
        fresh_procs();
        found_errors = found_adapter = conv_zvs_user = conv_adapter = 0;
        // The adapter names the tests can resolve to: ethernet ends up as en0, zvs_ip and zvs_user
        // as wsx0, and a typed WSX0 is stored as wsx0.
        network_choices = {"en0", "wsx0", "sn_all"};
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        network_choices.clear();
        fresh_procs();
        found_errors = 0;
    }
};

// Feeds one statement with each part present. Protocol 0 fills the MPI fields, and the keywords
// are stored in a fixed spelling whatever case was typed: shared becomes Shared, low becomes Low.
TEST_F(Network, AStatementOfSixPartsIsReadWhole) {
    build_set_network(0, "WSX0,shared,US,low,instances=max,rcxtblocks=4", "file", 0);
    const BuilderProc &p = *BuilderProcs;
    EXPECT_EQ("MPI", p.network_mpi);
    EXPECT_EQ("wsx0", p.network_mpi_type);
    EXPECT_EQ("Shared", p.network_mpi_usage);
    EXPECT_EQ("US", p.network_mpi_mode);
    EXPECT_EQ("Low", p.network_mpi_level);
    EXPECT_EQ("max", p.network_mpi_instances);
    // rCxt blocks are kept too, so that a file reads back as written.
    EXPECT_EQ("4", p.network_mpi_rcxtblocks);
    EXPECT_TRUE(p.network_voli.empty());
    EXPECT_TRUE(seen.empty());
}

// One row per refused or odd part. The text columns hold what the step must contain afterwards, so
// a refused part shows up as an empty string. Of these rows only rcxtblocks=0 also raises
// found_errors. In "en0,ip,high" the usage is left out and the level is refused with 2539-195,
// while "en0,us,average,instances=3" is accepted silently.
TEST_F(Network, RefusedPartsTable) {
    struct Case {
        int protocol;
        const char *statement;
        const char *message;  // expected code, or "" for none
        const char *level, *instances, *rcxtblocks;
        int errors;
    } cases[] = {
        {0, "en0,ip,high", "2539-195", "", "", "", 0},
        {1, "en0,not_shared,instances=0", "2539-108", "", "", "", 0},
        {0, "en0,us,rcxtblocks=0", "2539-110", "", "", "", 1},
        {0, "en0,ip,rcxtblocks=3", "2539-111", "", "", "", 0},
        {1, "en0,us,average,instances=3", "", "Average", "3", "", 0},
        {0, "en0,bogus", "2539-142", "", "", "", 0},
        {0, "en0,,,instances", "", "", "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        // Each row starts from a fresh step and an empty log, otherwise a value or message from
        // the row before could satisfy or break this one.
        fresh_procs();
        seen.clear();
        found_errors = 0;
        build_set_network(c.protocol, c.statement, "file", 0);
        const BuilderProc &p = *BuilderProcs;
        // The protocol column selects which set of fields to read: 0 compares the MPI fields, 1
        // the VOLI ones.
        EXPECT_EQ(c.level, c.protocol ? p.network_voli_level : p.network_mpi_level);
        EXPECT_EQ(c.instances, c.protocol ? p.network_voli_instances : p.network_mpi_instances);
        EXPECT_EQ(c.rcxtblocks, c.protocol ? p.network_voli_rcxtblocks : p.network_mpi_rcxtblocks);
        EXPECT_EQ(c.errors, found_errors);
        if (*c.message)
            EXPECT_TRUE(saw(c.message));
        else
            EXPECT_TRUE(seen.empty()) << seen[0];
    }
}

// Setters ending in 1 take a number, the others a text whose prefix picks the protocol. Code 3
// gives VOLI the usage not_shared, while "*MPI_Not_Shared extra" gives MPI Not_Shared and drops
// the trailing word. p refers to the live step, so each later expectation sees the setters called
// before it.
TEST_F(Network, CodeAndNameSetters) {
    cmdSetNetUsage1(3);
    cmdSetNetMode1(1);
    cmdSetNetSClass1(2);
    cmdSetNetUsage("*MPI_Not_Shared extra");
    cmdSetNetMode("*OTHER_US");
    const BuilderProc &p = *BuilderProcs;
    EXPECT_EQ("not_shared", p.network_voli_usage);
    EXPECT_EQ("US", p.network_mpi_mode);
    EXPECT_EQ("high", p.network_mpi_level);
    EXPECT_EQ("Not_Shared", p.network_mpi_usage);
    EXPECT_TRUE(p.network_voli_mode.empty());
    cmdSetNet("VOLI");
    cmdSetNet("MPI");
    // Clearing one protocol must leave the other chosen; the empty text passed to cmdSetNet below
    // then drops MPI as well.
    cmdClearNet("VOLI");
    EXPECT_EQ("MPI", p.network_mpi);
    EXPECT_TRUE(p.network_voli.empty());
    cmdSetNet("");
    EXPECT_TRUE(p.network_mpi.empty());
    cmdSetMpiInstances("MAX");
    EXPECT_EQ("MAX", p.network_mpi_instances);
    // A refused count keeps the earlier MAX and raises found_errors.
    cmdSetMpiInstances("-2");
    EXPECT_EQ("MAX", p.network_mpi_instances);
    EXPECT_EQ(1, found_errors);
}

// A convertible adapter fills the MPI type, sets the mode to IP and raises conv_adapter. The rows
// with an empty type must leave all three unset and only log their code, which is why the mode and
// flag expectations are derived from the type column.
TEST_F(Network, AdapterRequirementsTable) {
    struct Case {
        const char *adapter;
        const char *type;     // MPI type afterwards
        const char *message;  // code expected
    } cases[] = {
        {"ethernet", "en0", "generated from the Adapter ethernet"},
        {"zvs_ip", "wsx0", "generated from the Adapter zvs_ip"},
        {"fddi", "", "2539-152"},
        {"atm", "", "2539-151"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adapter);
        fresh_procs();
        seen.clear();
        conv_adapter = 0;
        build_adapter_to_network(c.adapter);
        EXPECT_EQ(c.type, BuilderProcs->network_mpi_type);
        EXPECT_EQ(*c.type ? "IP" : "", BuilderProcs->network_mpi_mode);
        EXPECT_EQ(*c.type ? 1 : 0, conv_adapter);
        EXPECT_TRUE(saw(c.message));
    }
    // With the MPI protocol chosen already the requirement is ignored.
    cmdSetNet("MPI");
    // sn_all differs from the en0 that ethernet would give, so an overwritten type could not go
    // unnoticed.
    cmdSetMPINetType("sn_all");
    seen.clear();
    build_adapter_to_network("ethernet");
    EXPECT_TRUE(saw("2539-150"));
    EXPECT_EQ("sn_all", BuilderProcs->network_mpi_type);
}

TEST_F(Network, ReadingAFileConvertsTheAdapterOnceAndRefusesLaterNetworks) {
    char path[] = "/tmp/netreadXXXXXX";
    // mkstemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text =
        "#!/bin/ksh\n# @ job_type = parallel\n# @ requirements = (Adapter == \"ethernet\")\n"
        "# @ network.VOLI = sn_all,shared,US\n# @ preferences = (Adapter == \"en0\")\n"
        "# @ queue\n\necho hi\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    ASSERT_EQ(1, build_restore(path, 0));
    unlink(path);
    const BuilderProc &p = *First_Proc;
    EXPECT_EQ("en0", p.network_mpi_type);
    EXPECT_TRUE(p.network_voli.empty());
    EXPECT_TRUE(p.prf_expression.empty());
    EXPECT_TRUE(saw("2539-158"));
    EXPECT_TRUE(saw("2539-137"));
}

// zvs_user is not converted at once: the first call only sets conv_zvs_user, and the protocol is
// filled in when the answer arrives. The answer's text names the panel, so "network.VOLI" yields
// wsx0 in US mode there.
TEST_F(Network, AZvsUserAnswerGoesIntoThePanelItNames) {
    build_adapter_to_network("zvs_user");
    EXPECT_EQ(1, conv_zvs_user);
    EXPECT_TRUE(BuilderProcs->network_mpi.empty());
    adapt2net_answer("network.VOLI");
    EXPECT_EQ("VOLI", BuilderProcs->network_voli);
    EXPECT_EQ("wsx0", BuilderProcs->network_voli_type);
    EXPECT_EQ("US", BuilderProcs->network_voli_mode);
    fresh_procs();
    // An answer that names no protocol must leave both panels empty.
    adapt2net_answer("Nothing; Ignore it");
    EXPECT_TRUE(BuilderProcs->network_voli.empty());
    EXPECT_TRUE(BuilderProcs->network_mpi.empty());
}

}  // namespace
