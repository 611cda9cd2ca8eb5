/*
 * Fills a partition either from a bridge record or from another ZbPartition whose component names
 * are resolved in the machine model. On the bridge path loadResources fetches the record, drops
 * the old components and calls initResources, which drives a PartitionRecordReader through fields,
 * base partitions, switches, wires, node cards and users, and then works out size, shape and
 * I/O-node count. The pointer lists (bps, wire_list, ncs, ions) refer to the machine's own
 * objects, while the name lists beside them hold ids. Failures add up in one error count, and a
 * fill sets loaded only when that count is zero.
 */
#include "cm/zorbane/cmZbPartition.h"

#include <cstdlib>

#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/runtime/debug.h"

namespace {

const char *const INIT_FN = "int cmZbPartition::initResources(rm_partition_t*)";
const char *const LOAD_FN = "int cmZbPartition::loadResources()";
const char *const FROM_FN = "cmZbPartition::initializeFromZbPartition()";

// Null stands for an id the table does not have; the callers rely on that to report unknown
// components.
template <class V>
V *lookup(Hashtable<string, V *> &table, const string &id) {
    auto f = table.find(id);
    return f == table.end() ? nullptr : f->value;
}

// Puts a component named in a partition record into the partition's
// names and list; false, after the line "<fn> ERROR: <kind> "<name>" not
// found in <within>zb_mach", for a component the machine does not have.
template <class T>
bool take(T *found, const char *kind, const string &name, const string &within_part,
          Vector<string> &names, std::vector<T *> &list) {
    if (found == nullptr) {
        dprintfx(D_ALWAYS, "%s ERROR: %s \"%s\" not found in %szb_mach\n", FROM_FN, kind,
                 name.data(), within_part.data());
        return false;
    }
    // Name and pointer go in together, so on this path the two lists have the same length and
    // order. A component that is not found adds to neither.
    names.insert(found->id);
    list.push_back(found);
    return true;
}

// "<kind> "<name>" of ": the part of the machine a component was looked
// for in.
string within(const char *kind, const string &name) {
    return string(kind) + " \"" + name + "\" of ";
}

// The I/O-node names of a whole base partition with p I/O-node sets.
void whole_bp_ionode_names(int p, Vector<string> &out) {
    auto name = [](int nc, int j) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "N%02d-J%02d", nc, j);
        return string(buf);
    };
    // Up to 16 sets the names are spread evenly, one on each step-th node card: p = 4 gives step 4
    // and N00-J00, N04-J00, N08-J00, N12-J00. With 32 each of the 16 cards has two, J00 and J01.
    // Any other p adds no names.
    if (p == 4 || p == 8 || p == 16) {
        const int step = 16 / p;
        for (int nc = 0; nc < 16; nc += step) out.insert(name(nc, 0));
    } else if (p == 32) {
        for (int nc = 0; nc < 16; nc++) {
            out.insert(name(nc, 0));
            out.insert(name(nc, 1));
        }
    }
}

// A step deleted while it holds its partition gives the reference back.
struct StepPartitionRelease {
    // Runs when the static object below is constructed, so no code has to call it; cmStep reaches
    // the partition through the function pointer set here.
    StepPartitionRelease() {
        cmStep::zb_partition_release = [](cmZbPartition *p) { p->rel_ref("cmStep::~cmStep"); };
    }
} step_partition_release;

}  // namespace

void cmZbPartition::setDefaultParameters() {
    owner = "root";
    state = ZB_PARTITION_FREE;
    // Without a machine the images keep the values they had.
    if (zb_mach != nullptr) {
        mloader_image = zb_mach->mloader_image;
        cnode_image = zb_mach->cnode_image;
        linux_image = zb_mach->linux_image;
        ramdisk_image = zb_mach->ramdisk_image;
        cn_load_image = zb_mach->cn_load_image;
        ion_load_image = zb_mach->ion_load_image;
    }
    // This description is also the mark of ownership: take_fields compares the text in the
    // bridge's record with it to set made_by_negotiator. A partition created with another
    // description would not be recognised when it is read back.
    description = mz_zb_partition;
    partition_type = ZB_HPC;
    if (zb_mach != nullptr) {
        linux_mloader_image = zb_mach->linux_mloader_image;
        linux_cn_load_image = zb_mach->linux_cn_load_image;
        linux_ion_load_image = zb_mach->linux_ion_load_image;
    }
    made_by_negotiator = true;
}

// Empties names and pointers together so that they cannot disagree. The objects pointed to belong
// to the machine and are not deleted. Switches and users are not touched here.
void cmZbPartition::clearComponents() {
    wires.clear();
    base_partitions.clear();
    node_cards.clear();
    ionode_names.clear();
    bps.clear();
    wire_list.clear();
    ncs.clear();
    ions.clear();
}

// Goes further than clearComponents by dropping the switches and the loaded flag. The id, state,
// owner, images and users stay.
int cmZbPartition::wipeResources() {
    dprintfx(D_FULLDEBUG, "ZB: PT: cmZbPartition::wipeResources() of partition %s\n", id.data());
    clearComponents();
    switches.clearList();
    loaded = false;
    return 0;
}

// Looks the partition up by its present id. Returns 1 when the record cannot be fetched, otherwise
// the result of initResources, where anything but 0 is a failure.
int cmZbPartition::loadResources() {
    auto get = rm_get_partition_p.load();
    rm_partition_t *rec = nullptr;
    int rc = get ? get(id.data(), &rec) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR in %s: Unable to read partition data from database "
                 "(rm_get_partition(%s) rmrc=%d)\n",
                 LOAD_FN, id.data(), rc);
        return 1;
    }
    // Wiped only after the fetch succeeded, so a bridge that does not answer leaves the former
    // components and the loaded flag as they were. If the fill fails after this point, the
    // partition stays partly filled with loaded false.
    wipeResources();
    // The bridge's list replaces the users held (a refresh must not append
    // them again).
    users.clear();
    int result = initResources(rec);
    // The record is given back whether or not the fill succeeded.
    if (auto f = rm_free_partition_p.load()) f(rec);
    return result;
}

namespace {

// One partition record of the bridge read into a partition: the fields in
// turn, each failure added to errors (a read stops at the first), and what
// the parts read add up to.
struct PartitionRecordReader {
    PartitionRecordReader(cmZbPartition &p, rm_partition_t *rec) : p(p), rec(rec) {}

    cmZbPartition &p;
    rm_partition_t *rec;
    int errors = 0;
    string pid, owner_t, mloader, boot, cnload, ionload, desc;
    int st = 0, conn = 0, small_flag = 0, psets = 0, bp_num = 0, sw_num = 0, nc_num = 0,
        user_num = 0;
    // The components named, for the log line.
    string usage;
    // The base partition last found in the machine; node cards are looked up in it. That is enough
    // because initResources refuses a record with node cards unless it has exactly one base
    // partition.
    cmZbBP *last_bp = nullptr;
    // Summed over the node cards. It stays 0 for a partition of whole base partitions, and
    // initResources then computes the number.
    int ionode_total = 0;

    // Adds the size of the code and not its sign, so that a -3 and a 3 make 6 and cannot cancel
    // out to look like success.
    bool add(int rc) {
        if (rc != 0) errors += rc < 0 ? -rc : rc;
        return rc == 0;
    }
    bool read_fields();
    void take_fields();
    void read_bps();
    bool read_switches();
    void take_switch_wires();
    bool read_node_cards();
    void read_ionodes(void *n, const string &ncid, int nc_ions, int in_part, cmZbNodeCard *mnc,
                      const string &first_bp);
    void read_users();
};

// The && chain ends at the first failed read. Values go into the reader's own members, so a record
// that cannot be read leaves the partition's fields unchanged; take_fields copies them afterwards.
bool PartitionRecordReader::read_fields() {
    return add(zb_get_text(rec, 10000, pid)) && add(zb_get(rec, 10001, &st)) &&
           add(zb_get(rec, 10003, &conn)) && add(zb_get_text(rec, 10008, owner_t)) &&
           add(zb_get_byte(rec, 10005, small_flag)) && add(zb_get_text(rec, 10010, mloader)) &&
           add(zb_get_text(rec, 10009, boot)) && add(zb_get_text(rec, 10011, cnload)) &&
           add(zb_get_text(rec, 10012, ionload)) && add(zb_get(rec, 10006, &psets)) &&
           add(zb_get_text(rec, 10004, desc)) && add(zb_get(rec, 10013, &bp_num)) &&
           add(zb_get(rec, 10016, &sw_num)) && add(zb_get(rec, 10019, &nc_num)) &&
           add(zb_get(rec, 10022, &user_num));
}

void PartitionRecordReader::take_fields() {
    p.id = pid;
    p.state = rm_to_ZbPartitionState_t(st);
    p.connection = rm_to_ZbConnection_t(conn);
    p.owner = owner_t;
    p.small = small_flag;
    p.mloader_image = mloader;
    // The reader has no values for these three images, so they are emptied; otherwise those from
    // setDefaultParameters or an earlier fill would remain beside the record's.
    p.cnode_image = "";
    p.linux_image = "";
    p.ramdisk_image = "";
    p.cn_load_image = cnload;
    p.ion_load_image = ionload;
    p.description = desc;
    // The comparison is exact and in lower case: "d" gives ZB_HTC_DUAL, while an empty or unknown
    // text falls through to ZB_HPC.
    p.partition_type = boot == "s"   ? ZB_HTC_SMP
                       : boot == "d" ? ZB_HTC_DUAL
                       : boot == "v" ? ZB_HTC_VN
                       : boot == "l" ? ZB_HTC_LINUX_SMP
                                     : ZB_HPC;
    p.made_by_negotiator = p.description == mz_zb_partition;
}

void PartitionRecordReader::read_bps() {
    // The first item is asked for with one field number and the following ones with the next
    // number, so the reads must be made in sequence. The switch, node card, I/O node and user
    // loops work the same way.
    for (int i = 0, field = 10014; i < bp_num && errors == 0; i++, field = 10015) {
        void *b = nullptr;
        string bid;
        int bst = 0;
        if (!add(zb_get(rec, field, &b)) || !add(zb_get_text(b, 2000, bid)) ||
            !add(zb_get(b, 2001, &bst)))
            break;
        if (p.zb_mach != nullptr) {
            cmZbBP *found = lookup(p.zb_mach->bpHash, bid);
            if (found != nullptr) {
                p.bps.push_back(found);
                last_bp = found;
            } else {
                // Logged but not counted as an error, and the name is still kept below, so
                // base_partitions can be longer than bps. If none is found, bps stays empty and
                // initResources fails the fill.
                dprintfx(D_ALWAYS, "ZB: ERROR in %s: bp \"%s\" not found in internal structs\n",
                         INIT_FN, bid.data());
            }
        }
        p.base_partitions.insert(bid);
        usage += bid + " ";
    }
}

bool PartitionRecordReader::read_switches() {
    for (int i = 0, field = 10017; i < sw_num; i++, field = 10018) {
        void *s = nullptr;
        if (!add(zb_get(rec, field, &s))) return false;
        // Belongs to this loop until insert_last hands it to the partition, which is why the
        // failure path deletes it. Switches inserted before the failure stay in the list.
        cmZbSwitch *sw = new cmZbSwitch();
        const int rc1 = sw->initResources(static_cast<rm_switch_t *>(s));
        const int rc2 = rc1 == 0 ? sw->updateResources(static_cast<rm_switch_t *>(s)) : 0;
        if (rc1 != 0 || rc2 != 0) {
            delete sw;
            add(rc1 != 0 ? rc1 : rc2);
            return false;
        }
        p.switches.insert_last(sw);
    }
    return true;
}

// The wires of the switches' settings: a machine wire is the partition's
// where a connection of its switch enters or leaves by the wire's port.
void PartitionRecordReader::take_switch_wires() {
    UiLink<ZbSwitch> *cur = nullptr;
    for (int i = 0, n = p.switches.count(); i < n; i++) {
        ZbSwitch *ps = p.switches._list.next(cur);
        // The partition's switch holds the connections that are set, the machine's switch of the
        // same id holds the wires; both are needed to tell which wires are used.
        cmZbSwitch *ms = lookup(p.zb_mach->switchHash, ps->id);
        if (ms == nullptr) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal "
                     "structures!\n",
                     INIT_FN, ps->id.data(), p.id.data());
            // An unknown switch costs its wires but does not fail the fill.
            continue;
        }
        auto take = [&](cmZbWire *w, bool by_from) {
            UiLink<ZbPortConnection> *cc = nullptr;
            for (int k = 0, m = ps->connections.count(); k < m; k++) {
                ZbPortConnection *c = ps->connections._list.next(cc);
                // A connection holds the port the path enters by (where
                // a wire ends) and the one it leaves by (where the next
                // starts).
                const bool match =
                    by_from ? c->to_port == w->from_port : c->from_port == w->to_port;
                if (!match) continue;
                // A wire between two switches goes out of one and into the other, so it can match
                // twice; the scan keeps it in the list once.
                for (cmZbWire *have : p.wire_list)
                    if (have == w) return;
                p.wire_list.push_back(w);
                p.wires.insert(w->id);
                dprintfx(D_SANDBOX, "ZB: PT: wire_id=%s\n", w->id.data());
                return;
            }
        };
        for (cmZbWire *w : ms->outWires) take(w, true);
        for (cmZbWire *w : ms->inWires) take(w, false);
    }
}

// Node cards and their I/O nodes; false when one is missing or unreadable.
bool PartitionRecordReader::read_node_cards() {
    // Serves the log text alone, as a prefix to the card and I/O-node names; empty when the record
    // names no base partition.
    const string first_bp = p.base_partitions.size() > 0 ? p.base_partitions[0] : string();
    for (int i = 0, field = 10020; i < nc_num && errors == 0; i++, field = 10021) {
        void *n = nullptr;
        string ncid;
        if (!add(zb_get(rec, field, &n)) || !add(zb_get_text(n, 4000, ncid))) break;
        p.node_cards.insert(ncid);
        usage += first_bp + "-" + ncid + " ";
        cmZbNodeCard *mnc = nullptr;
        if (p.zb_mach != nullptr && last_bp != nullptr) {
            mnc = lookup(last_bp->nodeCardHash, ncid);
            if (mnc != nullptr) {
                p.ncs.push_back(mnc);
            } else {
                dprintfx(D_ALWAYS, "ZB: ERROR in %s: nodecard %s not found in BP %s\n", INIT_FN,
                         ncid.data(), last_bp->id.data());
                // Unlike an unknown base partition or switch, this fails the fill. With the count
                // no longer 0, read_ionodes below does nothing and the loop ends.
                errors++;
            }
        }
        int nc_ions = 0, in_part = 0;
        if (!add(zb_get(n, 4004, &nc_ions)) || !add(zb_get(n, 4009, &in_part))) break;
        // Counts what the record says is in the partition, not what is found in the machine, and
        // feeds the size of a small partition later.
        ionode_total += in_part;
        read_ionodes(n, ncid, nc_ions, in_part, mnc, first_bp);
    }
    return errors == 0;
}

// The I/O nodes of one node card that are in the partition.
void PartitionRecordReader::read_ionodes(void *n, const string &ncid, int nc_ions, int in_part,
                                         cmZbNodeCard *mnc, const string &first_bp) {
    for (int k = 0, ispec = 4010; in_part > 0 && errors == 0 && k < in_part; k++, ispec = 4011) {
        void *io = nullptr;
        string ionid;
        if (!add(zb_get(n, ispec, &io)) || !add(zb_get_text(io, 5000, ionid))) return;
        dprintfx(D_ZORBANE, "ZB: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n",
                 ionode_total, nc_ions, in_part, ncid.data(), ionid.data());
        // Card and I/O node joined, such as N04-J00, the same form whole_bp_ionode_names makes, so
        // the list reads alike for small and whole partitions.
        const string name = ncid + "-" + ionid;
        p.ionode_names.insert(name);
        usage += first_bp + "-" + name + " ";
        // Without a machine the names are still collected, but there is no object to point to.
        if (mnc == nullptr) continue;
        cmZbIONode *found = nullptr;
        for (cmZbIONode *x : mnc->ioNodes)
            if (x->id == ionid) found = x;
        if (found != nullptr) {
            p.ions.push_back(found);
            dprintfx(D_ZORBANE, "ZB: PT: ION: %s added to partition %s\n", found->location.data(),
                     p.id.data());
        } else {
            dprintfx(D_ALWAYS, "ZB: ERROR in %s: ION %s not found in NC %s\n", INIT_FN,
                     ionid.data(), mnc->location.data());
            errors++;
        }
    }
}

// Users: the list is the record's alone.
void PartitionRecordReader::read_users() {
    for (int i = 0, field = 10023; i < user_num && errors == 0; i++, field = 10024) {
        string u;
        if (!add(zb_get_text(rec, field, u))) break;
        p.users.insert(u);
    }
}

}  // namespace

// Returns 0, or the error total. Each step runs only if those before it left no error, since later
// parts look things up in earlier ones. Components read before a failure remain in the partition,
// and loaded is not set.
int cmZbPartition::initResources(rm_partition_t *rec) {
    PartitionRecordReader r(*this, rec);
    if (!r.read_fields()) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure reading partition data\n", INIT_FN);
        return r.errors ? r.errors : 1;
    }
    r.take_fields();
    r.read_bps();
    const bool sw_ok = r.errors == 0 && r.read_switches();
    if (sw_ok && r.errors == 0 && zb_mach != nullptr) r.take_switch_wires();
    bool nc_ok = sw_ok && r.errors == 0;
    if (nc_ok && r.nc_num > 0) nc_ok = r.read_node_cards();
    if (nc_ok && r.errors == 0 && r.user_num > 0) r.read_users();
    const int psets = r.psets, bp_num = r.bp_num, nc_num = r.nc_num;
    // A reference, so the checks below add to the reader's total; ionode_total is a copy, since it
    // is recomputed further down for whole base partitions.
    int &errors = r.errors;
    int ionode_total = r.ionode_total;
    dprintfx(D_ALWAYS,
             "MZ: ZB: PT=%s small=%s MZ's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d "
             "SwitchNum=%d NcNum=%d Use: %s\n",
             id.data(), small ? "T" : "F", made_by_negotiator ? "T" : "F", enum_to_string(state),
             enum_to_string(connection), enum_to_string(node_mode), owner.data(), psets, bp_num,
             r.sw_num, nc_num, r.usage.data());
    // Node cards make sense here for one base partition only, and with a machine at hand at least
    // one named base partition must have been found in it. The shape code below takes bps.front()
    // and depends on this.
    if ((nc_num > 0 && bp_num != 1) || (zb_mach != nullptr && bps.empty())) {
        errors++;
        dprintfx(D_ALWAYS, "ZB: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n",
                 INIT_FN, id.data(), bp_num, nc_num);
    }
    // The divisions below need a loaded machine and I/O-node sets from the
    // bridge: a zero counts as an error of the fill.
    const int n = zb_mach ? zb_mach->bp_size.x * zb_mach->bp_size.y * zb_mach->bp_size.z : 0;
    if (errors == 0 && zb_mach != nullptr) {
        // Each divisor is checked only where it is used: psets for the size of a small partition,
        // n when the I/O-node count has to be derived.
        const bool need_p = small != 0, need_n = ionode_total == 0;
        if ((need_p && psets <= 0) || (need_n && n <= 0)) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: partition %s cannot be sized (compute nodes per base "
                     "partition=%d, I/O-node sets per base partition=%d)\n",
                     INIT_FN, id.data(), n, psets);
            errors++;
        }
    }
    if (errors != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure reading partition data\n", INIT_FN);
        return errors;
    }
    loaded = true;
    in_control_system = true;
    // Without a machine the partition counts as loaded, but size, shape and ionode_count are not
    // computed.
    if (zb_mach == nullptr) return 0;
    if (!small) {
        size = static_cast<int>(bps.size()) * n;
        const cmZbBP *f = bps.front();
        // Each extent counts the base partitions in line with the first one along that axis, the
        // first included. For a 2x2x1 block, two share y and z with it, two share x and z, and one
        // shares x and y, giving 2, 2, 1. This is the shape of a filled box.
        int sx = 0, sy = 0, sz = 0;
        for (const cmZbBP *b : bps) {
            const Size3D &g = b->grid_position;
            if (g.y == f->grid_position.y && g.z == f->grid_position.z) sx++;
            if (g.x == f->grid_position.x && g.z == f->grid_position.z) sy++;
            if (g.x == f->grid_position.x && g.y == f->grid_position.y) sz++;
        }
        shape.x = sx;
        shape.y = sy;
        shape.z = sz;
    } else {
        // Multiplied before dividing, as the integer quotient would lose the fraction: with n =
        // 512, 2 I/O nodes and 16 sets this is 1024 / 16 = 64, whereas 2 / 16 alone would be 0.
        size = n * ionode_total / psets;
    }
    if (ionode_total == 0) {
        // Sets per base partition times the number of base partitions: 16 sets and two base
        // partitions of 512 give 16 * 1024 / 512 = 32. The names added next are those of one base
        // partition, so here there are 16 of them.
        ionode_total = psets * size / n;
        whole_bp_ionode_names(psets, ionode_names);
    }
    ionode_count = ionode_total;
    return 0;
}

// Returns false at the first component the machine does not have. By then the old components are
// gone and some new ones may be in place, while id, state and the other plain fields still have
// their former values. The source must be another object, because its name lists are read after
// this one's are cleared.
bool cmZbPartition::initializeFromZbPartition(ZbPartition *source) {
    // Logs and goes on: every lookup of a wire or base partition then gives null, so a source that
    // names one fails in take.
    if (zb_mach == nullptr) dprintfx(D_ALWAYS, "%s ERROR: zb_mach == NULL\n", FROM_FN);
    clearComponents();
    for (int i = 0; i < source->wires.size(); i++) {
        const string &w = source->wires[i];
        if (!take(zb_mach ? lookup(zb_mach->wireHash, w) : nullptr, "wire", w, "", wires,
                  wire_list))
            return false;
    }
    for (int i = 0; i < source->base_partitions.size(); i++) {
        const string &b = source->base_partitions[i];
        cmZbBP *bp = zb_mach ? lookup(zb_mach->bpHash, b) : nullptr;
        // take refuses a null pointer, so past this line bp can be used for the node card lookup;
        // the same holds for nc below.
        if (!take(bp, "bp", b, "", base_partitions, bps)) return false;
        for (int k = 0; k < source->node_cards.size(); k++) {
            const string &nc_name = source->node_cards[k];
            cmZbNodeCard *nc = lookup(bp->nodeCardHash, nc_name);
            if (!take(nc, "nc", nc_name, within("bp", b), node_cards, ncs)) return false;
            // Names are tried in each enclosing component: with two node cards and two I/O-node
            // names, both names must exist in both cards, and four entries result.
            for (int j = 0; j < source->ionode_names.size(); j++) {
                const string &io_name = source->ionode_names[j];
                cmZbIONode *io = nullptr;
                for (cmZbIONode *x : nc->ioNodes)
                    if (x->id == io_name) io = x;
                if (!take(io, "IONode", io_name, within("NC", nc_name), ionode_names, ions))
                    return false;
            }
        }
    }
    // Copied only once each component was found, so a refused source does not change the
    // partition's identity or state.
    id = source->id;
    state = source->state;
    connection = source->connection;
    node_mode = source->node_mode;
    owner = source->owner;
    mloader_image = source->mloader_image;
    cnode_image = source->cnode_image;
    linux_image = source->linux_image;
    ramdisk_image = source->ramdisk_image;
    description = source->description;
    small = source->small;
    size = source->size;
    shape.x = source->shape.x;
    shape.y = source->shape.y;
    shape.z = source->shape.z;
    cn_load_image = source->cn_load_image;
    ion_load_image = source->ion_load_image;
    partition_type = source->partition_type;
    linux_mloader_image = source->linux_mloader_image;
    linux_cn_load_image = source->linux_cn_load_image;
    linux_ion_load_image = source->linux_ion_load_image;
    loaded = true;
    return true;
}
