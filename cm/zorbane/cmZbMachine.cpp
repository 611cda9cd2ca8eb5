/*
 * Builds, refreshes and tears down the in-memory model of the machine from a bridge record. The
 * caller enters through initResources(), which refuses a second build and hands over to build();
 * that reads the sizes and counts, allocates the grid, creates the base partitions, switches and
 * wires and, in mode 1, has the topology tables filled. The lists bps, switches and wires keep the
 * objects, while the grid and the hash tables only point at them, so wipeResources() drops them
 * all together. updateResources() needs a finished build: it refreshes the existing objects in
 * place, or returns 5 when the model must be wiped and built again.
 */
#include "cm/zorbane/cmZbMachine.h"

#include <algorithm>

#include "cm/zorbane/cmZbBridgeData.h"
#include "coremz/runtime/debug.h"

cmZbMachine::cmZbMachine() { zb_machine_lock.set_lock_name("zb_machine.lock"); }

// Works on a model that was never loaded too: the table pointers start as null, and delete accepts
// null.
cmZbMachine::~cmZbMachine() { wipeResources(); }

// The grid is one flat array in which x runs fastest, then y, then z. In a 4x3x2 machine, position
// (1,2,1) is entry 1 + 4*2 + 12*1 = 21. Before a build and after a wipe BPs is null, so every
// position gives null.
cmZbBP *cmZbMachine::at(int x, int y, int z) const {
    if (BPs == nullptr || x < 0 || y < 0 || z < 0 || x >= X() || y >= Y() || z >= Z())
        return nullptr;
    return BPs[x + X() * y + X() * Y() * z];
}

// Counts start at 1 and the lists at 0, so the wirings for one base partition are in entry 0 and
// the largest valid count is the machine's size in that dimension. The result points into the
// table and dies with it in free_tables().
std::vector<cmZbWiring> *cmZbMachine::wirings(int conn, int dim, int count) {
    if (conn < 0 || conn > 1 || dim < 0 || dim > 2 || sizeToWirings[conn][dim] == nullptr)
        return nullptr;
    if (count < 1 || count > static_cast<int>(sizeToWirings[conn][dim]->size())) return nullptr;
    return &(*sizeToWirings[conn][dim])[static_cast<size_t>(count - 1)];
}

std::vector<cmZbWire *> *cmZbMachine::line(int dim, int a, int b) {
    // The tables exist only after a mode 1 allocation; in other modes each line is reported as
    // null.
    if (dim < 0 || dim > 2 || wireIndexToWire[dim] == nullptr) return nullptr;
    // X: [y][z] of Y by Z; Y: [x][z] of X by Z; Z: [x][y] of X by Y.
    const int second = dim == 2 ? Y() : Z();
    const int first = dim == 0 ? Y() : X();
    if (a < 0 || b < 0 || a >= first || b >= second) return nullptr;
    // The second coordinate runs fastest, so the stride is its size. In a 4x3x2 machine the X
    // lines fill 3*2 = 6 cells, and line y=2, z=1 is cell 2*2 + 1 = 5, the last one.
    return &wireIndexToWire[dim][a * second + b];
}

int cmZbMachine::allocDataStructures(int mode) {
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::allocDataStructures() of ZB machine start\n");
    // Allocating over live tables would leak them, so leftovers are refused here and not freed;
    // free_tables() sets the pointers back to null, which lets the next allocation pass.
    if (BPs != nullptr || rmToMZloc != nullptr || sizeToShapes != nullptr) {
        dprintfx(
            D_ALWAYS,
            "ZB: ERROR - BPs or rmToMZloc or sizeToShapes not NULL. Perhaps wipeResources() not "
            "invoked?\n");
        return 1;
    }
    const int n = X() * Y() * Z();
    // The trailing parentheses set each entry to null. build() depends on this, since it finds
    // missing base partitions by looking for entries that are still null.
    BPs = new cmZbBP *[static_cast<size_t>(n)]();
    // Maps a location computed from the bridge's coordinates to an index in BPs. It is filled as
    // the identity, so at(), which indexes BPs directly, and the loaders, which go through the
    // map, reach the same entry.
    rmToMZloc = new int[static_cast<size_t>(n)];
    for (int i = 0; i < n; i++) rmToMZloc[i] = i;
    if (mode == 1) {
        // One list more than there are base partitions, so that a size of n is itself a valid
        // index: a 2x2x2 machine gets lists 0 to 8.
        sizeToShapes = new std::vector<cmZbShape>[static_cast<size_t>(n + 1)];
        for (int c = 0; c < 2; c++)
            for (int d = 0; d < 3; d++)
                sizeToWirings[c][d] =
                    new std::vector<std::vector<cmZbWiring>>(static_cast<size_t>(size(d)));
        // One wire list for each line, so each array covers the two dimensions the line does not
        // run along. line() computes its index from the same sizes, and the two must be changed
        // together.
        wireIndexToWire[0] = new std::vector<cmZbWire *>[static_cast<size_t>(Y() * Z())];
        wireIndexToWire[1] = new std::vector<cmZbWire *>[static_cast<size_t>(X() * Z())];
        wireIndexToWire[2] = new std::vector<cmZbWire *>[static_cast<size_t>(X() * Y())];
    }
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::allocDataStructures() of ZB machine end\n");
    return 0;
}

int cmZbMachine::setupDataStructures(int mode) {
    // In other modes allocDataStructures() left the topology tables null, so there is nothing to
    // fill and this counts as success.
    if (mode != 1) return 0;
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::setupDataStructures() of ZB machine start\n");
    // Linking and ordering can fail and end the setup with their own code. The three compute steps
    // after them return nothing, so they run only on a topology that was linked and ordered
    // without error.
    int rc = wireBPsAndSwitches();
    if (rc != 0) return rc;
    rc = orderBPsRelativeToTopology();
    if (rc != 0) return rc;
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::setupDataStructures() of ZB machine end\n");
    return 0;
}

void cmZbMachine::free_tables() {
    // Frees the array of pointers only. The base partitions themselves belong to the list bps, and
    // wipeResources() clears that separately.
    delete[] BPs;
    BPs = nullptr;
    delete[] rmToMZloc;
    rmToMZloc = nullptr;
    delete[] sizeToShapes;
    sizeToShapes = nullptr;
    // These six were each made with plain new, one vector apiece, and so need plain delete; the
    // wire lists below are arrays and need delete[].
    for (auto &per_conn : sizeToWirings)
        for (auto &per_dim : per_conn) {
            delete per_dim;
            per_dim = nullptr;
        }
    for (auto &cells : wireIndexToWire) {
        delete[] cells;
        cells = nullptr;
    }
}

int cmZbMachine::wipeResources() {
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::wipeResources() of ZB machine start\n");
    free_tables();
    // The hash tables hold bare pointers to the objects in the lists, so they are emptied first
    // and at no point refer to an object the lists have let go.
    bpHash.clear();
    switchHash.clear();
    wireHash.clear();
    bps.clearList();
    switches.clearList();
    wires.clearList();
    partitions.clearList();
    // With the flag down, the next load builds the model again and does not try to refresh objects
    // that are gone.
    initialized = 0;
    dprintfx(D_ALWAYS, "MZ: ZB: cmZbMachine::wipeResources() of ZB machine end\n");
    return 0;
}

namespace {

// The three sizes of items 1000 and 1001.
int get_triple(rm_ZB_t *rec, int field, int v[3]) { return zb_get(rec, field, v); }

}  // namespace

int cmZbMachine::initResources(rm_ZB_t *rec, int mode) {
    dprintfx(D_ALWAYS, "ZB: starting initialization of ZB Machine resources\n");
    // Both refusals leave the model as it was. They return before build() and its cleanup, so
    // calling this twice by mistake does not destroy a loaded model.
    if (initialized) {
        dprintfx(
            D_ALWAYS,
            "ZB: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    if (bps.count() || switches.count() || wires.count()) {
        dprintfx(
            D_ALWAYS,
            "ZB: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    int rc = build(rec, mode);
    // The bridge reads at the start of build() fail before anything is made, and then this test
    // finds nothing to wipe.
    if (rc != 0 && (BPs != nullptr || bps.count() || switches.count() || wires.count())) {
        // What the failed build made goes, so that the next load builds
        // again instead of failing on the leftovers.
        wipeResources();
    }
    return rc;
}

// Returns 0 or 1 and does not clean up the model itself: on failure the tables and the lists stay
// half filled until initResources() wipes them. It frees only objects that have not reached a
// list, since the wipe could not find those.
int cmZbMachine::build(rm_ZB_t *rec, int mode) {
    int msize[3] = {0, 0, 0}, bsize[3] = {0, 0, 0}, bp_count = 0, sw_count = 0, wire_count = 0;
    int rc = get_triple(rec, 1001, msize);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: Mach size from bridge  = %dx%dx%d BPs\n", msize[0], msize[1], msize[2]);
    if ((rc = get_triple(rec, 1000, bsize)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: BP size from bridge    = %dx%dx%d c-nodes\n", bsize[0], bsize[1],
             bsize[2]);
    if ((rc = zb_get(rec, 1002, &bp_count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: BP count from bridge   = %d BPs\n", bp_count);
    if ((rc = zb_get(rec, 1005, &sw_count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: SW count from bridge   = %d Switches\n", sw_count);
    if ((rc = zb_get(rec, 1008, &wire_count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: Wire count from bridge = %d Wires\n", wire_count);
    // Tested before the sizes are stored, because X(), Y() and Z() read machine_size and each
    // allocation and index below is computed from them.
    if (msize[0] < 1 || msize[1] < 1 || msize[2] < 1 || msize[0] * msize[1] * msize[2] > 65536) {
        dprintfx(D_ALWAYS, "ZB: ERROR - machine size %dx%dx%d from bridge is not usable\n",
                 msize[0], msize[1], msize[2]);
        return 1;
    }
    // The sizes have to be in place before allocDataStructures(), which takes no dimensions and
    // reads them from the model.
    bp_size.x = bsize[0];
    bp_size.y = bsize[1];
    bp_size.z = bsize[2];
    machine_size.x = msize[0];
    machine_size.y = msize[1];
    machine_size.z = msize[2];
    if (allocDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate ZB data structures in cmZbMachine\n");
        return 1;
    }
    const int n = X() * Y() * Z();
    // One base partition is expected for each cell, so a 2x2x2 machine must report 8. With the
    // counts equal, two records for one location must leave another cell empty, and the check
    // after the loop finds that cell.
    if (n != bp_count) {
        dprintfx(D_ALWAYS, "ZB: ERROR - machine size mismatch (BPs_in_ZB=%d rmbpnum=%d)\n", n,
                 bp_count);
        return 1;
    }
    // Every base partition made is kept here until it is in the record's
    // list; those that are not (a second one at a location) are freed.
    std::vector<cmZbBP *> made;
    auto free_unlisted = [&made]() {
        for (cmZbBP *b : made)
            if (b->display_ref() == 0) delete b;
    };
    // Starts at the node count of a whole base partition and is lowered by each one read. With
    // 8x8x8 nodes it starts at 512, and a base partition whose minimum is 32 brings it down to 32.
    int m = bsize[0] * bsize[1] * bsize[2];
    // The first record is asked for with item 1003 and each later one with 1004. The same item
    // then stands for a different record each time, so the records have to be read one after
    // another. Switches and wires below follow the same pattern.
    for (int i = 0, field = 1003; i < bp_count; i++, field = 1004) {
        void *brec = nullptr;
        if (zb_get(rec, field, &brec) != 0 || brec == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next BP from DB\n");
            free_unlisted();
            return 1;
        }
        cmZbBP *bp = new cmZbBP();
        // This one is not in made yet, so it is deleted by itself before the earlier ones are
        // freed.
        if (bp->initResources(static_cast<rm_BP_t *>(brec)) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to initialize BP\n");
            delete bp;
            free_unlisted();
            return 1;
        }
        const int x = bp->location.x, y = bp->location.y, z = bp->location.z;
        if (x < 0 || y < 0 || z < 0 || x >= X() || y >= Y() || z >= Z()) {
            // A location outside the machine names no entry of the grid.
            dprintfx(D_ALWAYS, "ZB: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n",
                     x, y, z);
            delete bp;
            free_unlisted();
            return 1;
        }
        made.push_back(bp);
        // A second record for the same location replaces the pointer of the first, which is then
        // reachable through made but no longer through the grid.
        BPs[rmToMZloc[x + X() * y + X() * Y() * z]] = bp;
        bpHash.insert(bp->id, bp);
        m = std::min(m, bp->min_partition_size);
    }
    smallest_partition = m;
    for (int i = 0; i < n; i++) {
        // The location for the message is worked back from the index. In a 4x3x2 machine, entry 21
        // gives x = 21 % 4 = 1, then 21 / 4 = 5, y = 5 % 3 = 2 and z = 5 / 3 = 1.
        if (BPs[i] == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n",
                     i % X(), (i / X()) % Y(), (i / X()) / Y());
            free_unlisted();
            return 1;
        }
        bps.insert_last(BPs[i]);
    }
    free_unlisted();
    for (int i = 0, field = 1006; i < sw_count; i++, field = 1007) {
        void *srec = nullptr;
        if (zb_get(rec, field, &srec) != 0 || srec == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next Switch from DB\n");
            return 1;
        }
        cmZbSwitch *s = new cmZbSwitch();
        if (s->initResources(static_cast<rm_switch_t *>(srec)) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to initialize Switch\n");
            delete s;
            return 1;
        }
        // Once in the list the switch is covered by the wipe after a failed build, so the error
        // returns from here on need no cleanup of their own. The same holds for the wires.
        switches.insert_last(s);
        switchHash.insert(s->id, s);
    }
    for (int i = 0, field = 1009; i < wire_count; i++, field = 1010) {
        void *wrec = nullptr;
        if (zb_get(rec, field, &wrec) != 0 || wrec == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmZbWire *w = new cmZbWire();
        if (w->initResources(static_cast<rm_wire_t *>(wrec)) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to initialize Wire\n");
            delete w;
            return 1;
        }
        wires.insert_last(w);
        wireHash.insert(w->id, w);
    }
    if (setupDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to setup ZB data structures in cmZbMachine\n");
        return 1;
    }
    // Set last, so that a model with the flag up has been built completely, topology included.
    initialized = 1;
    return 0;
}

// Compares sizes and counts with the model first and changes nothing until they all match. A
// result of 1 means a read or an update failed, and 5 means the model no longer fits the machine.
// Objects refreshed before a later failure keep their new values.
int cmZbMachine::updateResources(rm_ZB_t *rec, int mode) {
    dprintfx(D_FULLDEBUG, "ZB: starting update of ZB Machine resources\n");
    int msize[3] = {0, 0, 0}, bsize[3] = {0, 0, 0}, count = 0;
    int rc = get_triple(rec, 1001, msize);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: Mach size from bridge  = %dx%dx%d BPs\n", msize[0], msize[1],
             msize[2]);
    if (msize[0] != X() || msize[1] != Y() || msize[2] != Z()) {
        dprintfx(
            D_ALWAYS,
            "ZB: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
            X(), Y(), Z(), msize[0], msize[1], msize[2]);
        return 5;
    }
    if ((rc = get_triple(rec, 1000, bsize)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: BP size from bridge    = %dx%dx%d c-nodes\n", bsize[0], bsize[1],
             bsize[2]);
    if (bsize[0] != bp_size.x || bsize[1] != bp_size.y || bsize[2] != bp_size.z) {
        dprintfx(
            D_ALWAYS,
            "ZB: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
            bp_size.x, bp_size.y, bp_size.z, bsize[0], bsize[1], bsize[2]);
        return 5;
    }
    if ((rc = zb_get(rec, 1002, &count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: BP count from bridge   = %d BPs\n", count);
    if (count != bps.count()) {
        dprintfx(D_ALWAYS, "ZB: orig BP count %d doesn't match %d from bridge. Must re-init!\n",
                 bps.count(), count);
        return 5;
    }
    const int bp_count = count;
    if ((rc = zb_get(rec, 1005, &count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: SW count from bridge   = %d Switches\n", count);
    if (count != switches.count()) {
        dprintfx(D_ALWAYS, "ZB: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                 switches.count(), count);
        return 5;
    }
    const int sw_count = count;
    if ((rc = zb_get(rec, 1008, &count)) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: Wire count from bridge = %d Wires\n", count);
    if (count != wires.count()) {
        dprintfx(D_ALWAYS, "ZB: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
                 wires.count(), count);
        return 5;
    }
    const int wire_count = count;
    // Ids are the keys of this table, so it must hold as many entries as there are base
    // partitions; otherwise the model is rebuilt.
    if (static_cast<int>(bpHash.size()) != bp_count) return 5;
    int m = bp_size.x * bp_size.y * bp_size.z;
    for (int i = 0, field = 1003; i < bp_count; i++, field = 1004) {
        void *brec = nullptr;
        int loc[3] = {0, 0, 0};
        // The location is read straight from the record, because it is what selects the base
        // partition to refresh. Switches and wires have no grid position and are found by id.
        if (zb_get(rec, field, &brec) != 0 || brec == nullptr || zb_get(brec, 2003, loc) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        cmZbBP *bp = nullptr;
        if (loc[0] >= 0 && loc[1] >= 0 && loc[2] >= 0 && loc[0] < X() && loc[1] < Y() &&
            loc[2] < Z())
            bp = BPs[rmToMZloc[loc[0] + X() * loc[1] + X() * Y() * loc[2]]];
        if (bp == nullptr) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n",
                     loc[0], loc[1], loc[2]);
            return 5;
        }
        rc = bp->updateResources(static_cast<rm_BP_t *>(brec), mode);
        // A base partition can ask for the rebuild as well. That code is passed up unchanged and
        // without an error message, since it is not a failed update.
        if (rc == 5) return 5;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to update BP\n");
            return 1;
        }
        m = std::min(m, bp->min_partition_size);
    }
    // Stored only after all base partitions were refreshed; an earlier return keeps the previous
    // minimum.
    smallest_partition = m;
    dprintfx(D_ZORBANE, "ZB: min_zb_partition == %d\n", m);
    for (int i = 0, field = 1006; i < sw_count; i++, field = 1007) {
        void *srec = nullptr;
        string sid;
        if (zb_get(rec, field, &srec) != 0 || srec == nullptr ||
            zb_get_text(srec, 6000, sid) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        auto found = switchHash.find(sid);
        if (found == switchHash.end()) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to locate Switch %s. Must re-init!\n",
                     sid.length() ? sid.data() : "NULL");
            return 5;
        }
        if (found->value->updateResources(static_cast<rm_switch_t *>(srec)) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    // Parallel lists: entry i of both describes the two ends of the same failed wire.
    std::vector<string> failed_from, failed_to;
    for (int i = 0, field = 1009; i < wire_count; i++, field = 1010) {
        void *wrec = nullptr;
        string wid;
        if (zb_get(rec, field, &wrec) != 0 || wrec == nullptr ||
            zb_get_text(wrec, 7000, wid) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        auto found = wireHash.find(wid);
        if (found == wireHash.end()) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to locate wire %s. Must re-init!\n", wid.data());
            return 5;
        }
        cmZbWire *w = found->value;
        if (w->updateResources(static_cast<rm_wire_t *>(wrec)) != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to update Wire\n");
            return 1;
        }
        if (w->state == ZB_WIRE_ERROR) {
            failed_from.push_back(w->fromComponentId);
            failed_to.push_back(w->toComponentId);
        }
    }
    // Called after the base partitions were refreshed, so the error state it may set is not
    // overwritten by the loop above, and after all wires, since it has to compare the failed ones
    // with each other.
    if (!failed_from.empty() && failed_from.size() == failed_to.size())
        find_bad_midplane_by_wires(failed_from, failed_to);
    dprintfx(D_FULLDEBUG, "ZB: update of ZB Machine resources ended successfully\n");
    return 0;
}

// Looks for the one midplane that the failed wires have in common. The first wire names two
// suspects, and the others decide between them. With failed wires A-B and A-C, the second has only
// A among the suspects, so A is put in error.
void cmZbMachine::find_bad_midplane_by_wires(std::vector<string> F, std::vector<string> T) {
    if (F.empty() || F.size() != T.size()) return;
    // Drops the first two characters of a component id to get a key that can be looked up in
    // bpHash. An id of two characters or fewer gives an empty key.
    auto part = [](const string &id) { return id.length() > 2 ? id.substr(2, 8) : string(); };
    const string f0 = part(F[0]), t0 = part(T[0]);
    string candidate;
    bool found = false;
    for (size_t i = 1; i < F.size(); i++) {
        const string fi = part(F[i]), ti = part(T[i]);
        const bool f_in = fi == f0 || fi == t0, t_in = ti == f0 || ti == t0;
        // A wire between the same two midplanes, in either direction, does not tell which of them
        // is at fault.
        if (f_in && t_in) continue;
        if (f_in) {
            if (!(found && candidate == fi)) candidate = fi, found = true;
        } else if (t_in) {
            if (!(found && candidate == ti)) candidate = ti, found = true;
        } else {
            // Neither end is a suspect, as with A-B followed by C-D, so no single midplane
            // explains the errors. The method leaves without marking any, even if an earlier wire
            // had given a candidate.
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - Mirozen has detected multiple midplanes with link card errors.  "
                     "Please "
                     "resolve this hardware problem as scheduling is affected.  \n");
            return;
        }
    }
    // Reached with a single failed wire, or when all of them join the same pair: both ends are
    // equally suspect and neither is taken out of use.
    if (!found) return;
    dprintfx(
        D_ALWAYS,
        "ZB: ERROR - Detected errors in link card for midplane %s.  This midplane will not be used "
        "for scheduling\n",
        candidate.data());
    // An id that matches no base partition changes nothing in the model; only the message above is
    // left.
    auto bp = bpHash.find(candidate);
    if (bp != bpHash.end()) bp->value->state = ZB_BP_ERROR;
}
