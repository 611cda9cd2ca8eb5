/*
 * Runs the Zorbane query and turns the ZbMachine it yields into listing text.
 * ProcessZorbaneResourceInfo sends the request, sorts out the failure cases and picks one of four
 * Display functions by flags and long_listing; each returns its listing as a string, which is
 * printed in one call at the end. The helpers at the top copy lists into vectors, decide what
 * counts as being in a partition and draw the grid. The one-line listing uses the shared column
 * records, so a width changed there outlasts the call.
 */
#include "commands/MzstatusZorbane.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "commands/MzstatusColumns.h"
#include "commands/MzstatusRecord.h"
#include "coremz/api/MzZorbaneQuery.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

// Calls made with this mask carry two numbers between the mask and the format text; the calls here
// without D_NLS start with the format directly.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const NAME = "mzstatus";

// The column records of the one-line table.
enum { COL_NAME = 10, COL_BPS, COL_CNODES, COL_INQ, COL_RUN };

// Walks the list with its own cursor, which starts at null, for as many steps as count() gives,
// and leaves out null elements. The vector holds the list's element pointers, not copies, so it
// must not outlive the elements, but it can be sorted without touching the list.
template <class T>
std::vector<T *> items(ContextList<T> &l) {
    std::vector<T *> out;
    UiLink<T> *cur = nullptr;
    for (int i = 0; i < l.count(); i++)
        if (T *e = l._list.next(cur)) out.push_back(e);
    return out;
}

std::vector<std::string> texts(Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

// A component is in a partition when it names one whose state is set.
bool in_partition(const string &name, zb_partition_state_t state) {
    // Both conditions are needed: a name left beside a free state counts as no partition, and so
    // does a set state without a name. The state and name texts share this test, so they turn to
    // "NONE" together.
    return !name.empty() && state != ZB_PARTITION_FREE;
}

const char *partition_state_text(const string &name, zb_partition_state_t state) {
    return in_partition(name, state) ? enum_to_string(state) : "NONE";
}

const char *partition_name_text(const string &name, zb_partition_state_t state) {
    return in_partition(name, state) ? name.data() : "NONE";
}

std::string size_text(int x, int y, int z) { return std_format("%dx%dx%d", x, y, z); }

// The port connection lines of a switch, as the long and the partition
// listings give them.
std::string connection_lines(ZbSwitch *sw) {
    std::string out;
    for (ZbPortConnection *c : items(sw->connections))
        out += mzqMsg(15, 174,
                      "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
                      enum_to_string(c->from_port), enum_to_string(c->to_port),
                      partition_state_text(c->partition_id, c->partition_state),
                      partition_name_text(c->partition_id, c->partition_state));
    return out;
}

// One line of the grid: bars every width characters, each column's text
// right-aligned just left of its closing bar.
std::string grid_line(const std::vector<std::string> &cells, int width) {
    // For two cells and a width of 13 the line has 27 characters with bars at 0, 13 and 26. A text
    // of three characters in the first cell starts at 13 - 3 = 10 and ends right before the bar at
    // 13.
    const size_t columns = cells.size();
    std::string line(columns * size_t(width) + 1, ' ');
    for (size_t x = 0; x <= columns; x++) line[x * size_t(width)] = '|';
    for (size_t x = 0; x < columns; x++) {
        std::string text = cells[x];
        // One place less than the width, so that the longest text allowed starts just after the
        // bar on its left and never overwrites it.
        const size_t room = size_t(width) - 1;
        if (text.size() > room) text = text.substr(0, room);
        line.replace((x + 1) * size_t(width) - text.size(), text.size(), text);
    }
    return line;
}

std::string grid(ZbMachine *m) {
    const int X = m->machine_size.x, Y = m->machine_size.y, Z = m->machine_size.z;
    // Without this test a zero X would make the dash count below wrap around, and a negative size
    // would turn into a huge vector length.
    if (X <= 0 || Y <= 0 || Z <= 0) return "";
    std::vector<ZbBP *> bps = items(m->bps);
    // One cell per place of the machine, x running fastest, then y, then z. A cell that stays null
    // has no base partition.
    std::vector<ZbBP *> cells(size_t(X) * size_t(Y) * size_t(Z), nullptr);
    size_t longest = 0;
    for (ZbBP *bp : bps) {
        // Measured before the location test, so a base partition outside the machine can still
        // widen the columns.
        longest = std::max(longest, strlen(bp->id.data()));
        if (in_partition(bp->current_partition_id, bp->current_partition_state))
            longest = std::max(longest, strlen(bp->current_partition_id.data()));
        const Size3D &at = bp->location;
        // A location outside the machine has no cell.
        if (at.x < 0 || at.x >= X || at.y < 0 || at.y >= Y || at.z < 0 || at.z >= Z) continue;
        // In a machine of 4 x 2 x 3, location (1,1,2) goes to (2 * 2 + 1) * 4 + 1 = 21 of 24
        // cells. The drawing loop uses the same formula, so the two must change together. If two
        // share a location, the later one is drawn.
        cells[(size_t(at.z) * size_t(Y) + size_t(at.y)) * size_t(X) + size_t(at.x)] = bp;
    }
    // The 3 pays for the bar and two blanks before the longest text: a longest of 12 gives a width
    // of 15, one of 10 or less the minimum of 13. State texts are not measured; grid_line cuts one
    // that is too long.
    const int width = std::max(13, int(longest) + 3);
    // Together with its two end characters this is as long as a grid_line: 4 columns of width 13
    // give 51 dashes, and 53 characters in both.
    const std::string dashes(size_t(X) * size_t(width) - 1, '-');
    const std::string border = "+" + dashes + "+", separator = "|" + dashes + "|";
    std::string out;
    // Planes and rows run from the highest index down, so y = 0 is the bottom row of each plane,
    // with x growing to the right.
    for (int z = Z - 1; z >= 0; z--) {
        std::string heading = std_format("Z = %d", z);
        out += heading + "\n" + std::string(heading.size(), '=') + "\n";
        out += std_format("   %s\n", border.c_str());
        for (int y = Y - 1; y >= 0; y--) {
            // A cell takes three printed lines (id, state, partition name), so a whole row is
            // gathered before any of it is written. Each branch below must add to all three
            // vectors, or the columns would shift.
            std::vector<std::string> ids, states, names;
            for (int x = 0; x < X; x++) {
                ZbBP *bp = cells[(size_t(z) * size_t(Y) + size_t(y)) * size_t(X) + size_t(x)];
                if (bp == nullptr) {
                    // No base partition at this place: its place-holders.
                    ids.push_back("");
                    states.push_back("<none>");
                    names.push_back("<none>");
                } else if (in_partition(bp->current_partition_id, bp->current_partition_state)) {
                    // A partition comes before the subdivided mark: a base partition that has both
                    // shows its partition.
                    ids.push_back(bp->id.data());
                    states.push_back(enum_to_string(bp->current_partition_state));
                    names.push_back(bp->current_partition_id.data());
                } else if (bp->subdivided_busy) {
                    // Parts of the base partition are in use though no partition holds it as a
                    // whole, so a marker takes the place of a name.
                    ids.push_back(bp->id.data());
                    states.push_back("<sdb>");
                    names.push_back(" * ");
                } else {
                    ids.push_back(bp->id.data());
                    states.push_back("<none>");
                    names.push_back("<none>");
                }
            }
            out += std_format("   %s\n", grid_line(ids, width).c_str());
            out += std_format("%2d %s\n", y, grid_line(states, width).c_str());
            out += std_format("   %s\n", grid_line(names, width).c_str());
            // The bottom row gets no separator because the border follows it.
            if (y != 0) out += std_format("   %s\n", separator.c_str());
        }
        out += std_format("   %s\n", border.c_str());
        out += "\n";
    }
    return out;
}

}  // namespace

int wireCompare(const ZbWire *a, const ZbWire *b) {
    // The partition order is reversed and the wire id order is not: wires of "P2" come before
    // those of "P1", and wires with an empty partition id come last.
    int by_partition = strcmp(a->current_partition_id.data(), b->current_partition_id.data());
    if (by_partition != 0) return by_partition > 0 ? -1 : 1;
    int by_id = strcmp(a->id.data(), b->id.data());
    return by_id < 0 ? -1 : by_id > 0 ? 1 : 0;
}

std::string FormatZbList(const std::string &label, const std::vector<std::string> &list) {
    const size_t limit = 80;
    // The whole text grows in out, while line copies only the current output line, to measure it.
    std::string out = label, line = label;
    const std::string indent(label.size() + 1, ' ');
    for (const std::string &item : list) {
        // The first half of the test keeps the first item beside the label and lets an item too
        // long for any line stand alone instead of leaving blank lines. With the label "  Users:"
        // (8 characters) and items of 30, the line grows to 39 and 70; the third would reach 101,
        // so it wraps.
        if (line.size() > label.size() && line.size() + 1 + item.size() > limit) {
            // The indent is as long as the label, and each item brings its own blank, so wrapped
            // items line up under the first one.
            out += "\n" + indent.substr(1);
            line = indent.substr(1);
        }
        out += " " + item;
        line += " " + item;
    }
    return out + "\n";
}

std::string DisplayZorbaneShortFormat(ZbMachine *m, bool wide) {
    // The width has to change before the header is built, since header and line both take it from
    // the same column record.
    if (wide) resize_disp_rec(&dispRecs[COL_NAME], m->name.data());
    std::string header;
    // Counts through the COL_ enumerators, which must stay consecutive and in print order.
    for (int c = COL_NAME; c <= COL_RUN; c++)
        header += (c == COL_NAME ? "" : " ") + column_header(c);
    const Size3D &n = m->machine_size, &b = m->bp_size;
    // The compute node size is the machine size times the base partition size in each dimension:
    // 2x1x1 base partitions of 8x8x8 show as 16x8x8.
    std::string line = column_text(COL_NAME, m->name.data()) + " " +
                       column_text(COL_BPS, size_text(n.x, n.y, n.z)) + " " +
                       column_text(COL_CNODES, size_text(n.x * b.x, n.y * b.y, n.z * b.z)) + " " +
                       column_text(COL_INQ, std::to_string(m->job_count), true) + " " +
                       column_text(COL_RUN, std::to_string(m->running_job_count), true);
    return table_line(header) + table_line(line);
}

std::string DisplayZorbaneLongFormat(ZbMachine *m) {
    const Size3D &n = m->machine_size, &b = m->bp_size;
    std::string out;
    // The totals are products over all dimensions: 2x1x1 base partitions of 8x8x8 compute nodes
    // count 2 and 2 * 512 = 1024.
    out += mzqMsg(15, 162, "\tTotal Zorbane Base Partitions  %1$d\n", n.x * n.y * n.z);
    out += mzqMsg(15, 163, "\tTotal Zorbane Compute Nodes    %1$d\n",
                  n.x * n.y * n.z * b.x * b.y * b.z);
    out +=
        mzqMsg(15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", n.x, n.y, n.z);
    out += mzqMsg(15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", n.x * b.x,
                  n.y * b.y, n.z * b.z);
    out += "\n";
    out += mzqMsg(15, 166, "%s", "\t-- list of base partitions --\n");
    out += grid(m);
    // Switches are listed only while the D_SANDBOX debug flag is set; the wires further down are
    // always listed.
    if (dprintf_flag_is_set(D_SANDBOX)) {
        out += mzqMsg(15, 167, "%s", "\t-- list of switches --\n");
        for (ZbSwitch *sw : items(m->switches)) {
            out += mzqMsg(15, 169, "Switch ID: %1$s\n", sw->id.data());
            out += mzqMsg(15, 170, "  Switch State: %1$s\n", enum_to_string(sw->state));
            out += mzqMsg(15, 171, "  Base Partition: %1$s\n", sw->bp_id.data());
            out += mzqMsg(15, 172, "  Switch Dimension: %1$s\n", enum_to_string(sw->dimension));
            // Without connections the heading itself ends in "NONE", and connection_lines then
            // adds nothing.
            out += mzqMsg(15, 173, "  Switch Connections: %s\n",
                          sw->connections.count() == 0 ? "NONE" : "");
            out += connection_lines(sw);
        }
        out += "\n";
    }
    out += mzqMsg(15, 168, "%s", "\t-- list of wires --\n");
    // The sort works on a vector of pointers, so the machine's own wire list keeps its order.
    std::vector<ZbWire *> wires = items(m->wires);
    std::stable_sort(wires.begin(), wires.end(),
                     [](const ZbWire *a, const ZbWire *b) { return wireCompare(a, b) < 0; });
    for (ZbWire *w : wires) {
        out += mzqMsg(15, 175, "Wire Id: %1$s\n", w->id.data());
        out += mzqMsg(15, 176, "  Wire State: %1$s\n", enum_to_string(w->state));
        out += mzqMsg(15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponentId.data(),
                      enum_to_string(w->from_port));
        out += mzqMsg(15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponentId.data(),
                      enum_to_string(w->to_port));
        out += mzqMsg(15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                      partition_state_text(w->current_partition_id, w->current_partition_state),
                      partition_name_text(w->current_partition_id, w->current_partition_state));
    }
    return out;
}

std::string DisplayZorbanePartitions(ZbMachine *m) {
    if (m->partitions.count() == 0)
        return mzqMsg(15, 185, "%1$s: There is currently no partition status to report.\n", NAME);
    // The choice rests on the machine's name alone: one starting with "ZBL", in either case, gets
    // the node mode and three image lines, any other the I/O node list and two load images. The
    // flag is worked out once because it holds for all partitions of the machine.
    const bool first_generation = strncasecmp(m->name.data(), "ZBL", 3) == 0;
    std::string out;
    for (ZbPartition *p : items(m->partitions)) {
        out += mzqMsg(15, 192, "Partition Id: %1$s\n", p->id.data());
        out += mzqMsg(15, 245, "  Partition Type: %s\n", enum_to_string(p->partition_type));
        out += mzqMsg(15, 193, "  Partition State: %1$s\n", enum_to_string(p->state));
        out += mzqMsg(15, 194, "  Description: %1$s\n", p->description.data());
        out += mzqMsg(15, 195, "  Owner: %1$s\n", p->owner.data());
        // The users, and the other lists below, go through FormatZbList because they can outgrow a
        // line; the single values are printed as they are.
        out += FormatZbList("  Users:", texts(p->users));
        out += mzqMsg(15, 196, "  Connection: %1$s\n", enum_to_string(p->connection));
        out += mzqMsg(15, 209, "  Size: %1$d\n", p->size);
        out += mzqMsg(15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x, p->shape.y, p->shape.z);
        out += mzqMsg(15, 235, "  Number of IONodes: %1$d\n", p->ionode_count);
        if (first_generation)
            out += mzqMsg(15, 197, "  Mode: %1$s\n", enum_to_string(p->node_mode));
        else
            out += FormatZbList(mzqMsg(15, 241, "%s", "  IONodes / Base Partition:"),
                                texts(p->ionode_names));
        out += mzqMsg(15, 198, "  MloaderImage: %1$s\n", p->mloader_image.data());
        if (first_generation) {
            out += mzqMsg(15, 199, "  BlrtsImage: %1$s\n", p->cnode_image.data());
            out += mzqMsg(15, 200, "  LinuxImage: %1$s\n", p->linux_image.data());
            out += mzqMsg(15, 201, "  RamDiskImage: %1$s\n", p->ramdisk_image.data());
        } else {
            out += mzqMsg(15, 239, "  CnLoadImage: %1$s\n", p->cn_load_image.data());
            out += mzqMsg(15, 240, "  IoLoadImage: %1$s\n", p->ion_load_image.data());
        }
        out += mzqMsg(15, 202, "  Small Partitions: %1$s\n", p->small ? "True" : "False");
        out += FormatZbList(mzqMsg(15, 203, "%s", "  Base Partition List:"),
                            texts(p->base_partitions));
        // A small partition is described by its node cards. Any other shows switches and wires
        // instead, and those only under their debug flags.
        if (p->small == 1) {
            out += FormatZbList(mzqMsg(15, 206, "%s", "  Node Card List:"), texts(p->node_cards));
        } else {
            if (dprintf_flag_is_set(D_SANDBOX)) {
                out += mzqMsg(15, 205, "%s", "  Switch List: \n");
                for (ZbSwitch *sw : items(p->switches)) {
                    out += mzqMsg(15, 169, "  Switch ID: %1$s\n", sw->id.data());
                    out += mzqMsg(15, 170, "    Switch State: %1$s\n", enum_to_string(sw->state));
                    out += mzqMsg(15, 171, "    Base Partition: %1$s\n", sw->bp_id.data());
                    out += mzqMsg(15, 172, "    Switch Dimension: %1$s\n",
                                  enum_to_string(sw->dimension));
                    out += mzqMsg(15, 173, "%s", "    Switch Connections:\n");
                    out += connection_lines(sw);
                }
            }
            if (dprintf_flag_is_set(D_ZORBANE)) {
                // The wires go straight to the debug output and are not part of the returned text,
                // so they are written before the caller prints the listing.
                dprintfx(D_ZORBANE | D_NOHEADER, "wireCount = %d\n", p->wires.size());
                for (int i = 0; i < p->wires.size(); i++)
                    dprintfx(D_ZORBANE | D_NOHEADER, "%s\n", p->wires[i].data());
            }
        }
        out += "\n";
    }
    return out;
}

std::string DisplayZorbaneBasePartitions(ZbMachine *m) {
    if (m->bps.count() == 0)
        return mzqMsg(15, 184, "%1$s: There is currently no base partition status to report.\n",
                      NAME);
    std::string out;
    for (ZbBP *bp : items(m->bps)) {
        out += mzqMsg(15, 186, "Base Partition Id: %1$s\n", bp->id.data());
        // Kept as a std::string because the drained mark is appended to the enum's text.
        std::string state = enum_to_string(bp->state);
        if (bp->drained) state += " (drained) ";
        out += mzqMsg(15, 187, "  Base Partition State: %1$s\n", state.c_str());
        out += mzqMsg(15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->location.x, bp->location.y,
                      bp->location.z);
        // A negative memory size is shown as 0.
        const int memory = std::max(0, bp->get_real_memory());
        // The temporary string lives until the whole statement ends, so its c_str() stays valid
        // while mzqMsg runs.
        out += mzqMsg(15, 208, "  C-node Memory: %1$s\n", (std::to_string(memory) + " mb").c_str());
        out += mzqMsg(15, 235, "  Number of IONodes: %1$d\n", bp->ionode_count);
        out +=
            mzqMsg(15, 189, "  Sub Divided Busy: %1$s\n", bp->subdivided_busy ? "True" : "False");
        // The cases are tried in order: a partition on the whole base partition, then a subdivided
        // one with its node cards, then none. The partition line and the node card list therefore
        // never appear for the same base partition.
        if (in_partition(bp->current_partition_id, bp->current_partition_state)) {
            out += mzqMsg(15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                          enum_to_string(bp->current_partition_state),
                          bp->current_partition_id.data());
        } else if (bp->subdivided_busy) {
            out += mzqMsg(15, 190, "%s", "  Node Card List:\n");
            for (ZbNodeCard *nc : items(bp->node_cards)) {
                // A card that is not subdivided has at most one partition, so one line tells all.
                // A subdivided one names no partition itself and lists them by I/O node.
                if (!nc->subdivided_busy) {
                    out += mzqMsg(
                        15, 191,
                        "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s "
                        "PartitionState=%4$-5s Partition=%5$s\n",
                        nc->id.data(), enum_to_string(nc->state), enum_to_string(nc->quarter),
                        partition_state_text(nc->current_partition_id, nc->current_partition_state),
                        partition_name_text(nc->current_partition_id, nc->current_partition_state));
                    continue;
                }
                // Only subdivided cards get past the continue, which is why "True" is a constant
                // here.
                out += mzqMsg(15, 236,
                              "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s "
                              "SubDividedBusy=%4$s\n",
                              nc->id.data(), enum_to_string(nc->state), enum_to_string(nc->quarter),
                              "True");
                for (ZbIONode *io : items(nc->ionodes))
                    out += mzqMsg(
                        15, 237,
                        "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s "
                        "Partition=%4$s\n",
                        io->id.data(), io->ip_address.data(),
                        partition_state_text(io->current_partition_id, io->current_partition_state),
                        partition_name_text(io->current_partition_id, io->current_partition_state));
            }
        } else {
            out += mzqMsg(15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        out += "\n";
    }
    return out;
}

void ReportQueryError(int err, const char *active_cm) {
    if (err == MZQ_NOT_AUTHORISED)
        dprintfx(MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                 NAME, NAME);
    else
        dprintfx(MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 NAME, "Miroz_negotiator", active_cm);
    // Both messages end in return code 1. The "not active" and "no machine status" answers in
    // ProcessZorbaneResourceInfo do not come through here and set no code themselves.
    set_rc(1);
}

void ProcessZorbaneResourceInfo(MzQueryZorbane *query, char **list, int flags, int long_listing,
                                const char *active_cm) {
    int rc = query->setRequest(flags, list, 0, 0);
    if (rc < 0) {
        if (mzstatusState().Cmd_Debug)
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "MzQueryZorbane::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    Element *got = query->getObjs(MZ_CM, nullptr, &count, &err);
    // The cast gives null both when nothing came back and when the object is of another type, so
    // the tests below cover the two alike.
    ZbMachine *m = dynamic_cast<ZbMachine *>(got);
    // MZQ_NONE_MATCHED is kept out of the general failures because it has a message of its own
    // below.
    if (m == nullptr && err < 0 && err != MZQ_NONE_MATCHED) {
        ReportQueryError(err, active_cm);
        // The text mz_error returns is not printed, only released, since ReportQueryError has
        // already told the user. free accepts null, so a missing text does no harm.
        free(mz_error(nullptr, 1));
        return;
    }
    if (m == nullptr && err == MZQ_NONE_MATCHED) {
        // Support is enabled (the caller checked) and every request sent
        // here is one the negotiator serves: its refusal says the system
        // is not active.
        delete MzError::takePending();
        dprintfx(MSG, 15, 156, "%1$s: 2512-306 The Zorbane system is not active.\n", NAME);
        return;
    }
    // Catches what is left: no machine without a negative error code, or a count of 0.
    if (m == nullptr || count == 0) {
        // The pending error is taken and dropped, as the message below is printed in its place.
        // Deleting a null pointer has no effect, so there may be none.
        delete MzError::takePending();
        dprintfx(MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", NAME);
        return;
    }
    std::string out;
    // The two special listings go first, so long_listing matters only for other requests, and only
    // the value 1 selects the long form.
    if (flags == QUERY_ZB_BASE_PARTITIONS)
        out = DisplayZorbaneBasePartitions(m);
    else if (flags == QUERY_ZB_PARTITIONS)
        out = DisplayZorbanePartitions(m);
    else if (long_listing == 1)
        out = DisplayZorbaneLongFormat(m);
    else
        out = DisplayZorbaneShortFormat(m, mzstatusState().W_option != 0);
    // The listing is passed as an argument and not as the format, so a percent sign in a name or
    // description is printed as it stands.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", out.c_str());
}
