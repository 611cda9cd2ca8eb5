// The Zorbane listings of mzstatus from fixture machines, compared with the
// golden listings under testdata/: the one-line table, the long listing
// with its grid and wires, the partitions of both machine generations and
// the base partitions with their node cards.
#include "commands/MzstatusZorbane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/MzstatusColumns.h"
#include "commands/MzstatusRecord.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"

namespace {

// A file that cannot be opened yields an empty string, so a missing golden file shows up as a
// failed comparison with the listing.
std::string golden(const std::string &name) {
    std::ifstream in(std::string(MIROZ_SOURCE_DIR) + "/commands/testdata/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the default printer one that keeps what is written, with the
// debug categories given enabled.
class CapturedLog {
  public:
    // The file member is declared before the printer, so it is open by the time the printer is
    // built on it. Members are initialised in declaration order, whatever the order written here.
    explicit CapturedLog(uint64_t flags)
        : _fp(tmpfile()), _printer(new PrinterToFile(_fp, "capture", 1), D_ALWAYS | flags) {
        // The printer in force is remembered before it is replaced, so captures can follow one
        // another or be nested as long as they end in reverse order.
        _saved = Printer::defPrinter();
        Printer::setDefPrinter(&_printer);
    }
    ~CapturedLog() {
        // The old printer goes back before the file is closed; otherwise a later debug line would
        // be written to a closed stream.
        Printer::setDefPrinter(_saved);
        fclose(_fp);
    }
    std::string text() {
        // A C stream needs a flush or a reposition between writing and reading. Reading up to end
        // of file then leaves the position at the end, so output written later is appended.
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

// The partition name and its state are separate arguments, so a fixture can hold a name with a
// free state. That is the pairing the listing must treat as no partition.
ZbBP *bp(const char *id, int x, int y, int z, const char *partition = "",
         zb_partition_state_t state = ZB_PARTITION_FREE, int sdb = 0) {
    ZbBP *b = new ZbBP();
    b->id = id;
    b->location.x = x;
    b->location.y = y;
    b->location.z = z;
    b->current_partition_id = partition;
    b->current_partition_state = state;
    b->subdivided_busy = sdb;
    return b;
}

// Every wire has the same ends, so two wires differ only in id and partition, the two keys of the
// listing's order. The state follows the name: an empty one gives FREE, any other READY.
ZbWire *wire(const char *id, const char *partition) {
    ZbWire *w = new ZbWire();
    w->id = id;
    w->fromComponentId = "X_R00";
    w->from_port = ZB_PORT_PLUS_X;
    w->toComponentId = "X_R10";
    w->to_port = ZB_PORT_MINUS_X;
    w->current_partition_id = partition;
    w->current_partition_state = *partition ? ZB_PARTITION_READY : ZB_PARTITION_FREE;
    return w;
}

ZbSwitch *zb_switch(const char *id, const char *bp_id, bool connected) {
    ZbSwitch *s = new ZbSwitch();
    s->id = id;
    s->bp_id = bp_id;
    s->dimension = ZB_DIM_X;
    if (connected) {
        ZbPortConnection *c = new ZbPortConnection();
        c->from_port = ZB_PORT_S0;
        c->to_port = ZB_PORT_PLUS_X;
        c->partition_id = "PA";
        c->partition_state = ZB_PARTITION_BUSY;
        s->connections.insert_last(c);
        // The first connection is already in the list, so the pointer can be used again. This
        // second one sets no partition or state, and the listing shows both as NONE.
        c = new ZbPortConnection();
        c->from_port = ZB_PORT_S1;
        c->to_port = ZB_PORT_MINUS_X;
        s->connections.insert_last(c);
    }
    return s;
}

// A machine of 2 x 2 x 1 base partitions of 8 x 8 x 8 compute nodes: one in
// partition PA, one sub-divided busy, two free; wires in PB, PA and none.
std::unique_ptr<ZbMachine> grid_machine(const char *name = "ZB2x2x1") {
    auto m = std::make_unique<ZbMachine>();
    m->name = name;
    // The machine is measured in base partitions and the base partition in compute nodes, so the
    // listing multiplies them axis by axis: 2 x 8, 2 x 8 and 1 x 8 give 16x16x8.
    m->machine_size.x = m->machine_size.y = 2;
    m->machine_size.z = 1;
    m->bp_size.x = m->bp_size.y = m->bp_size.z = 8;
    // Both counts are printed as stored, InQ 3 and Run 1; the running job is not taken off the
    // first.
    m->job_count = 3;
    m->running_job_count = 1;
    m->bps.insert_last(bp("R000", 0, 0, 0, "PA", ZB_PARTITION_READY));
    m->bps.insert_last(bp("R100", 1, 0, 0, "", ZB_PARTITION_FREE, 1));
    m->bps.insert_last(bp("R010", 0, 1, 0));
    // A partition name without a state is no partition.
    m->bps.insert_last(bp("R110", 1, 1, 0, "OLD", ZB_PARTITION_FREE));
    // Put in out of order on purpose. By partition descending and then id, the listing order is
    // W4, W9 (PB), W1, W2 (PA), W0, W3 (none), with the empty name last.
    m->wires.insert_last(wire("W3", ""));
    m->wires.insert_last(wire("W2", "PA"));
    m->wires.insert_last(wire("W9", "PB"));
    m->wires.insert_last(wire("W1", "PA"));
    m->wires.insert_last(wire("W0", ""));
    m->wires.insert_last(wire("W4", "PB"));
    // One switch with connections and one without, to cover both forms of the connections line.
    m->switches.insert_last(zb_switch("X_R000", "R000", true));
    m->switches.insert_last(zb_switch("X_R100", "R100", false));
    return m;
}

// The small flag switches all size-related fields together so that they agree: 4x4x8 is 128 nodes,
// and 8x8x16 is 1024, the size of two base partitions of 512.
ZbPartition *partition(const char *id, int small) {
    ZbPartition *p = new ZbPartition();
    p->id = id;
    p->state = ZB_PARTITION_READY;
    p->description = "Mirozen Partition";
    p->owner = "root";
    p->users = {"alice", "bob"};
    p->connection = ZB_TORUS;
    p->size = small ? 128 : 1024;
    p->shape.x = small ? 4 : 8;
    p->shape.y = small ? 4 : 8;
    p->shape.z = small ? 8 : 16;
    p->ionode_count = small ? 2 : 16;
    p->node_mode = ZB_VIRTUAL_NODE;
    p->ionode_names = {"R000-N0", "R000-N1"};
    p->mloader_image = "/img/ml";
    p->cnode_image = "/img/blrts";
    p->linux_image = "/img/linux";
    p->ramdisk_image = "/img/ramdisk";
    p->cn_load_image = "/img/cn";
    p->ion_load_image = "/img/ion";
    p->small = small;
    p->partition_type = small ? ZB_HTC_SMP : ZB_HPC;
    // A braced list cannot be an operand of the conditional operator, so both arms spell out the
    // same list type.
    p->base_partitions = small ? std::initializer_list<string>{"R100"}
                               : std::initializer_list<string>{"R000", "R010"};
    p->node_cards = {"R100-N00", "R100-N01"};
    p->wires = {"W1", "W2"};
    // Only the full-size partition carries a switch, so the sandbox listing meets partitions both
    // with and without one.
    if (!small) p->switches.insert_last(zb_switch("X_R000", "R000", true));
    return p;
}

// A base partition sub-divided busy with a free node card and one that
// holds small partitions on its I/O nodes.
ZbBP *busy_bp() {
    // The base partition has no partition of its own and is marked sub-divided busy; who uses it
    // is told one level down, by its node cards and their I/O nodes.
    ZbBP *b = bp("R100", 1, 0, 0, "", ZB_PARTITION_FREE, 1);
    b->cnode_memory = 2;
    b->ionode_count = 4;
    ZbNodeCard *free_card = new ZbNodeCard();
    free_card->id = "N00";
    free_card->quarter = ZB_Q1;
    ZbNodeCard *used = new ZbNodeCard();
    used->id = "N01";
    used->quarter = ZB_Q1;
    used->state = ZB_NODE_CARD_UP;
    // This card repeats the pattern with PS on it. Of its two I/O nodes J00 belongs to PS, while
    // J01 is left without a partition, so the listing has to handle both on one card.
    used->subdivided_busy = 1;
    used->current_partition_id = "PS";
    used->current_partition_state = ZB_PARTITION_BUSY;
    ZbIONode *a = new ZbIONode();
    a->id = "J00";
    a->ip_address = "10.0.0.1";
    a->current_partition_id = "PS";
    a->current_partition_state = ZB_PARTITION_BUSY;
    ZbIONode *b2 = new ZbIONode();
    b2->id = "J01";
    b2->ip_address = "10.0.0.2";
    used->ionodes.insert_last(a);
    used->ionodes.insert_last(b2);
    b->node_cards.insert_last(free_card);
    b->node_cards.insert_last(used);
    return b;
}

class MzstatusZorbaneTest : public ::testing::Test {
  protected:
    // The command's state and column records outlive a single test. Both are put back here so that
    // a column widened by one test cannot change the headings another expects.
    void SetUp() override {
        mzstatusState() = MzstatusState();
        init_default_disp_recs();
    }
};

TEST_F(MzstatusZorbaneTest, OneLineTableAndItsWideName) {
    auto m = grid_machine();
    EXPECT_EQ(
        "Name         Base Partitions c-nodes    InQ Run\n"
        "ZB2x2x1      2x2x1           16x16x8      3   1\n",
        DisplayZorbaneShortFormat(m.get(), false));
    // The name has 17 characters. The normal column keeps 12 of them, giving ZB-A-LONG-MA, while
    // the wide form grows the column until the whole name fits and moves the heading along with
    // it.
    m->name = "ZB-A-LONG-MACHINE";
    init_default_disp_recs();
    EXPECT_EQ(0u, DisplayZorbaneShortFormat(m.get(), false).find("Name         Base"));
    EXPECT_NE(std::string::npos,
              DisplayZorbaneShortFormat(m.get(), false).find("\nZB-A-LONG-MA 2x2x1 "));
    // The records are shared between calls, so they are reset before the wide listing is measured.
    init_default_disp_recs();
    std::string wide = DisplayZorbaneShortFormat(m.get(), true);
    EXPECT_EQ(0u, wide.find("Name              Base")) << wide;
    EXPECT_NE(std::string::npos, wide.find("\nZB-A-LONG-MACHINE 2x2x1 ")) << wide;
}

// The 2 x 2 x 1 grid with cells of 13, the y value in the margin, the
// place-holders of a sub-divided busy and a free base partition, and the
// wires by partition descending, then id; no switches without D_SANDBOX.
TEST_F(MzstatusZorbaneTest, LongListingGridAndWireOrder) {
    auto m = grid_machine();
    // The listing looks at the default printer's debug categories. Capturing with none added keeps
    // the switch list out, whatever printer was in force before.
    CapturedLog log(0);
    EXPECT_EQ(golden("mzstatus_zb_long.txt"), DisplayZorbaneLongFormat(m.get()));
}

TEST_F(MzstatusZorbaneTest, SwitchesOnlyWithSandboxDebugging) {
    auto m = grid_machine();
    std::string plain;
    {
        // The inner scope ends the first capture, so the default printer is restored before the
        // D_SANDBOX one takes its place.
        CapturedLog log(0);
        plain = DisplayZorbaneLongFormat(m.get());
    }
    CapturedLog log(D_SANDBOX);
    std::string sandbox = DisplayZorbaneLongFormat(m.get());
    EXPECT_EQ(std::string::npos, plain.find("-- list of switches --"));
    const std::string switches =
        "\t-- list of switches --\n"
        "Switch ID: X_R000\n  Switch State: UP\n  Base Partition: R000\n  Switch Dimension: X\n"
        "  Switch Connections: \n"
        "      FromPort=S0 ToPort=PLUS_X PartitionState=BUSY  Partition=PA\n"
        "      FromPort=S1 ToPort=MINUS_X PartitionState=NONE  Partition=NONE\n"
        "Switch ID: X_R100\n  Switch State: UP\n  Base Partition: R100\n  Switch Dimension: X\n"
        "  Switch Connections: NONE\n"
        "\n";
    // The switch block must sit directly before the wires. Splicing it into the plain listing and
    // comparing the whole also proves that D_SANDBOX changes nothing else. The position is
    // asserted first because substr throws when given npos.
    const size_t at = plain.find("\t-- list of wires --\n");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(plain.substr(0, at) + switches + plain.substr(at), sandbox);
}

TEST_F(MzstatusZorbaneTest, WideIdentifiersWidenEveryCell) {
    // The cell is the longest identifier or partition name plus 3, but at least 13, and counts one
    // bar. So 9 characters give 13, 12 give 15 and 15 give 18.
    struct Case {
        const char *id, *partition;
        size_t cell;
    } cases[] = {
        {"R00-M0-N0", "", 13},           // 9 characters: the least width
        {"R00-M0-N0-J0", "", 15},        // 12 characters
        {"R00", "PARTITION-12345", 18},  // a partition name counts too
        {"R00", "", 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        auto m = grid_machine();
        m->bps.clearList();
        // A named partition gets the BUSY state here, because a name with a free state would not
        // count as a partition and could not widen the cell.
        m->bps.insert_last(
            bp(c.id, 0, 0, 0, c.partition, *c.partition ? ZB_PARTITION_BUSY : ZB_PARTITION_FREE));
        m->bps.insert_last(bp("R100", 1, 0, 0));
        m->bps.insert_last(bp("R010", 0, 1, 0));
        m->bps.insert_last(bp("R110", 1, 1, 0));
        std::string out = DisplayZorbaneLongFormat(m.get());
        // Two cells less one make the rule between the plus signs: 25 dashes for a cell of 13, 35
        // for one of 18.
        EXPECT_NE(std::string::npos, out.find("   +" + std::string(2 * c.cell - 1, '-') + "+\n"))
            << out;
        // The identifier ends just left of its column's closing bar.
        EXPECT_NE(std::string::npos,
                  out.find("   |" + std::string(c.cell - 1 - strlen(c.id), ' ') + c.id + "|"))
            << out;
    }
}

// A place without a base partition shows the place-holders; a location
// outside the machine is placed nowhere.
TEST_F(MzstatusZorbaneTest, MissingAndMisplacedBasePartitions) {
    auto m = grid_machine();
    m->bps.clearList();
    m->bps.insert_last(bp("R000", 0, 0, 0));
    // The valid x values are 0 and 1, so 5 lies past the upper end and -1 below the lower; each
    // bound is tried by itself.
    m->bps.insert_last(bp("R999", 5, 0, 0));
    m->bps.insert_last(bp("RNEG", -1, 0, 0));
    std::string out = DisplayZorbaneLongFormat(m.get());
    EXPECT_EQ(std::string::npos, out.find("R999")) << out;
    EXPECT_EQ(std::string::npos, out.find("RNEG")) << out;
    EXPECT_NE(std::string::npos, out.find(" 1 |      <none>|      <none>|\n")) << out;
    // In the lower row R000 is present and its neighbour missing, so the identifier there is left
    // blank while the cell keeps its width.
    EXPECT_NE(std::string::npos, out.find("   |        R000|            |\n")) << out;
}

TEST_F(MzstatusZorbaneTest, PartitionsOfBothGenerations) {
    // The first two rows differ only in the machine's name, so it is the name that selects which
    // generation's layout is printed. The third repeats the first with D_SANDBOX on.
    struct Case {
        const char *machine, *file;
        uint64_t debug;
    } cases[] = {
        {"ZB2x2x1", "mzstatus_zb_partitions.txt", 0},
        {"zbl-site", "mzstatus_zb_partitions_first.txt", 0},
        {"ZB2x2x1", "mzstatus_zb_partitions_sandbox.txt", D_SANDBOX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        auto m = grid_machine(c.machine);
        m->partitions.insert_last(partition("PA", 0));
        m->partitions.insert_last(partition("PS", 1));
        // Made anew in each round, so the debug flags of one case end with it.
        CapturedLog log(c.debug);
        EXPECT_EQ(golden(c.file), DisplayZorbanePartitions(m.get()));
    }
}

TEST_F(MzstatusZorbaneTest, PartitionWiresAreDebugLinesUnderZorbaneDebugging) {
    auto m = grid_machine();
    m->partitions.insert_last(partition("PA", 0));
    // Taken before D_ZORBANE is enabled, to show that the wire lines go to the debug printer and
    // leave the returned listing unchanged.
    std::string plain = DisplayZorbanePartitions(m.get());
    CapturedLog log(D_ZORBANE);
    EXPECT_EQ(plain, DisplayZorbanePartitions(m.get()));
    EXPECT_EQ("wireCount = 2\nW1\nW2\n", log.text());
}

// Three situations side by side: a base partition that is in a partition, down and drained; one
// busy only through its node cards; and one that is free with no memory figure.
TEST_F(MzstatusZorbaneTest, BasePartitionsWithNodeCards) {
    auto m = grid_machine();
    m->bps.clearList();
    ZbBP *in = bp("R000", 0, 0, 0, "PA", ZB_PARTITION_READY);
    in->cnode_memory = 1;
    in->ionode_count = 8;
    in->state = ZB_BP_DOWN;
    in->drained = 1;
    m->bps.insert_last(in);
    m->bps.insert_last(busy_bp());
    ZbBP *free_bp = bp("R010", 0, 1, 0);
    free_bp->cnode_memory = -1;  // not reported
    m->bps.insert_last(free_bp);
    EXPECT_EQ(golden("mzstatus_zb_bps.txt"), DisplayZorbaneBasePartitions(m.get()));
}

// The fixture machine has no partitions to begin with, but it does have base partitions, so only
// those need clearing.
TEST_F(MzstatusZorbaneTest, EmptyListsHaveTheirOwnLines) {
    auto m = grid_machine();
    EXPECT_EQ("mzstatus: There is currently no partition status to report.\n",
              DisplayZorbanePartitions(m.get()));
    m->bps.clearList();
    EXPECT_EQ("mzstatus: There is currently no base partition status to report.\n",
              DisplayZorbaneBasePartitions(m.get()));
}

TEST_F(MzstatusZorbaneTest, ListsWrapUnderTheirLabel) {
    // With no items not even the separating blank follows the label.
    EXPECT_EQ("  Users:\n", FormatZbList("  Users:", {}));
    EXPECT_EQ("  Users: a b\n", FormatZbList("  Users:", {"a", "b"}));
    // The label takes 8 characters and each item 9 with its blank, so 8 items end exactly at 80,
    // which is still allowed. Twenty items therefore fall into lines of 8, 8 and 4.
    std::vector<std::string> many(20, "user0001");
    std::string out = FormatZbList("  Users:", many);
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 80u) << line;
        // Only lines after the first are checked for the indent: 8 blanks for the label's width
        // and one separator.
        if (n++ > 0) {
            EXPECT_EQ(0u, line.find("         user0001")) << line;
        }
    }
    EXPECT_EQ(3, n) << out;
}

}  // namespace
