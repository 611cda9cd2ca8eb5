/*
 * Fills the model's base partitions, node cards and I/O nodes from bridge records and keeps them
 * current. The first pass builds downwards: a base partition reads its own fields and creates its
 * cards, and each card creates its I/O nodes, copying ids and locations from the level above.
 * Later passes find the existing objects by id and refresh them, going into the lower levels only
 * when something there may have changed. A card or I/O node that the model does not know gives the
 * return code 5, which is handed up to the caller as the sign that the model must be built again.
 * The last methods look up a base partition's switch or wires by dimension.
 */
#include "cm/zorbane/cmZbBP.h"

#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/runtime/debug.h"

// ------------------------------------------------------------ I/O nodes

int cmZbIONode::initResources(cmZbNodeCard *nc, rm_ionode_t *rec) {
    string nid, ip;
    // The single bar reads both fields even if the first fails. Nothing is stored unless both
    // succeed.
    int rc = zb_get_text(rec, 5000, nid) | zb_get_text(rec, 5002, ip);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s when initializing resources.\n",
                 "ZbManager::return_codes cmZbIONode::initResources(cmZbNodeCard*, rm_ionode_t*)");
    } else {
        id = nid;
        // Builds on the card's location, for example "R000-N00" and "J00" give "R000-N00-J00", so
        // the card must have its own location by now.
        location = nc->location + "-" + nid;
        node_card_id = nc->id;
        ip_address = ip;
        dprintfx(D_ZORBANE, "ZB: ION=%s IP=%s\n", location.data(), ip_address.data());
    }
    dprintfx(D_ZORBANE, "ZB: ION=%s: %s in %s\n", location.data(), string(exclusive).data(),
             "ZbManager::return_codes cmZbIONode::initResources(cmZbNodeCard*, rm_ionode_t*)");
    return rc != 0 ? 1 : 0;
}

int cmZbIONode::updateResources(rm_ionode_t *rec) {
    string pid;
    int state = 0;
    // Both values are read into locals first, so a failure leaves the previous partition and state
    // in place.
    if (zb_get_text(rec, 5004, pid) != 0 || zb_get(rec, 5005, &state) != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get ionode info from the Bridge API.\n");
        return 1;
    }
    current_partition_id = pid;
    current_partition_state = rm_to_ZbPartitionState_t(state);
    dprintfx(D_ZORBANE, "ZB: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
             location.data(), ip_address.data(), pid.data(),
             enum_to_string(current_partition_state));
    if (current_partition_state != ZB_PARTITION_FREE)
        dprintfx(D_ALWAYS, "MZ: ZB: ION=%s PT=%s(%s)\n", location.data(), pid.data(),
                 enum_to_string(current_partition_state));
    dprintfx(D_ZORBANE, "ZB: ION=%s: %s in %s\n", location.data(), string(exclusive).data(),
             "ZbManager::return_codes cmZbIONode::updateResources(rm_ionode_t*)");
    return 0;
}

// ----------------------------------------------------------- node cards

void cmZbNodeCard::log_counters(const char *signature) {
    dprintfx(D_ZORBANE, "ZB: NC=%s: ex: %s in %s\n", location.data(), string(exclusive).data(),
             signature);
    dprintfx(D_ZORBANE, "ZB: NC=%s: ru: %s in %s\n", location.data(), string(steps_running).data(),
             signature);
}

int cmZbNodeCard::initResources(cmZbBP *bp, rm_nodecard_t *rec) {
    static const char sig[] =
        "ZbManager::return_codes cmZbNodeCard::initResources(cmZbBP*, rm_nodecard_t*)";
    string nid;
    int q = 4, count = 0, st = 0, sdb = 0;
    int rc = zb_get_text(rec, 4000, nid);
    // Errors are collected with |= so that every field is read before the result is judged once.
    rc |= zb_get(rec, 4001, &q);
    rc |= zb_get(rec, 4004, &count);
    rc |= zb_get(rec, 4002, &st);
    rc |= zb_get_byte(rec, 4008, sdb);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s when initializing resources.\n", sig);
        log_counters(sig);
        return 1;
    }
    // The identity has to be set before the I/O nodes are created below, since they copy the
    // card's id and location.
    id = nid;
    location = bp->id + "-" + nid;
    bp_id = bp->id;
    zbNodeCardQuarter(q);
    ionode_count = count;
    zbNodeCardState(st);
    subdivided_busy = sdb;
    void *io = nullptr;
    // The first entry is read with one field and the following ones with another, which moves the
    // record on to its next entry. The loop also ends at the first null entry, so fewer nodes than
    // ionode_count may be built.
    for (int field = 4010, i = 0; i < count; i++, field = 4011) {
        zb_get(rec, field, &io);
        if (io == nullptr) break;
        cmZbIONode *node = new cmZbIONode();
        node->initResources(this, static_cast<rm_ionode_t *>(io));
        // The list and the vector hold the same objects; updates search the vector.
        ionodes.insert_last(node);
        ioNodes.push_back(node);
        // The read's return code is not looked at, only the pointer. Without this reset a failed
        // read would leave the previous record here and add its node twice.
        io = nullptr;
    }
    dprintfx(D_ALWAYS, "MZ: ZB: NC=%s Quarter = %d ionodeCount = %d\n", location.data(),
             static_cast<int>(quarter), ionode_count);
    log_counters(sig);
    return 0;
}

int cmZbNodeCard::updateResources(rm_nodecard_t *rec) {
    static const char sig[] =
        "ZbManager::return_codes cmZbNodeCard::updateResources(rm_nodecard_t*)";
    string pid;
    int pst = 0, st = 0, count = 0, sdb = 0;
    int rc = zb_get_text(rec, 4005, pid);
    rc |= zb_get(rec, 4006, &pst);
    rc |= zb_get(rec, 4002, &st);
    rc |= zb_get(rec, 4004, &count);
    rc |= zb_get_byte(rec, 4008, sdb);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    // Kept from before the overwrite, because the decision below needs both the old and the new
    // condition.
    const int old_count = ionode_count, old_sdb = subdivided_busy;
    const zb_node_card_state_t old_state = state;
    ionode_count = count;
    zbNodeCardState(st);
    current_partition_id = pid;
    currentPartitionState(pst);
    subdivided_busy = sdb;
    // The I/O nodes are skipped only if the card was and is up, was and is not subdivided, and has
    // the same count. The old values matter: when subdivided_busy goes from 1 to 0, this pass
    // still runs and clears the nodes' old partitions, and the next one, 0 to 0, is skipped.
    if (count > 0 && (state != ZB_NODE_CARD_UP || old_state != ZB_NODE_CARD_UP || sdb || old_sdb ||
                      count != old_count)) {
        void *io = nullptr;
        for (int field = 4010, i = 0; i < count; i++, field = 4011) {
            io = nullptr;
            if (zb_get(rec, field, &io) != 0 || io == nullptr) break;
            string ion;
            zb_get_text(io, 5000, ion);
            cmZbIONode *found = nullptr;
            for (cmZbIONode *n : ioNodes)
                if (n->id == ion) found = n;
            if (found == nullptr) {
                dprintfx(D_ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n", sig,
                         ion.data());
                // The card's own fields, and any I/O nodes earlier in the record, already have
                // their new values at this point.
                return 5;
            }
            found->updateResources(static_cast<rm_ionode_t *>(io));
        }
    }
    if (current_partition_state != ZB_PARTITION_FREE)
        dprintfx(D_ALWAYS, "MZ: ZB: NC=%s SDB=%s PT=%s(%s)\n", location.data(), sdb ? "Y" : "N",
                 pid.data(), enum_to_string(current_partition_state));
    log_counters(sig);
    return 0;
}

// ------------------------------------------------------ base partitions

cmZbBP::~cmZbBP() {}

// Spreads the 512 compute nodes of a base partition over its I/O nodes, with the count rounded
// down to a step of the table. 8 I/O nodes give 512 / 8 = 64, and 20 count as 16 and give 32.
// Fewer than 4 allow only the full 512.
int cmZbBP::min_size_for_ionodes(int t) {
    if (t >= 32) return 16;
    if (t >= 16) return 32;
    if (t >= 8) return 64;
    if (t >= 4) return 128;
    return 512;
}

// Serves both passes, and the return value depends on build: the number of cards in the list when
// building, otherwise the number of failed reads, or 5 when a card or I/O node is unknown. total
// receives the sum of the cards' I/O node counts.
int cmZbBP::read_node_cards(bool build, int &total) {
    static const char sig[] = "ZbManager::return_codes cmZbBP::updateResources(rm_BP_t*, int)";
    total = 0;
    auto get_cards = rm_get_nodecards_p.load();
    auto free_cards = rm_free_nodecard_list_p.load();
    rm_nodecard_list_t *list = nullptr;
    // With no bridge function, a failed call or no list, the result is 0 and total stays 0;
    // existing cards are left as they are.
    if (get_cards == nullptr || get_cards(id.data(), &list) != 0 || list == nullptr) return 0;
    int n = 0, result = 0;
    result += zb_get(list, 3000, &n) != 0;
    for (int i = 0, field = 3001; i < n; i++, field = 3002) {
        void *rec = nullptr;
        int rc = zb_get(list, field, &rec);
        if (rc != 0 || rec == nullptr) {
            if (!build) result += 1;
            continue;
        }
        rm_nodecard_t *card = static_cast<rm_nodecard_t *>(rec);
        if (build) {
            cmZbNodeCard *nc = new cmZbNodeCard();
            nc->initResources(this, card);
            // The update comes second because it looks up the I/O nodes that initResources has
            // just created. It adds what init does not read, the card's partition and that
            // partition's state.
            nc->updateResources(card);
            // The quarter comes from the bridge and is used as an index, so a value outside 0 to 3
            // leaves the card without a quarter. It still goes into the list and the hash.
            if (nc->quarter >= 0 && nc->quarter <= 3) {
                nc->quarter_link = &quarters[nc->quarter];
                quarters[nc->quarter].addNodeCard(nc);
            }
            node_cards.insert_last(nc);
            nodeCardHash.insert(nc->id, nc);
            total += nc->ionode_count;
            continue;
        }
        string ncid;
        result += zb_get_text(card, 4000, ncid) != 0;
        auto found = nodeCardHash.find(ncid);
        if (found == nodeCardHash.end()) {
            dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n", sig,
                     ncid.data());
            // The list belongs to the bridge and is given back on each way out once it has been
            // obtained.
            if (free_cards) free_cards(list);
            return 5;
        }
        cmZbNodeCard *nc = found->value;
        if (nc->updateResources(card) == 5) {
            if (free_cards) free_cards(list);
            return 5;
        }
        total += nc->ionode_count;
    }
    if (build) {
        ionode_count = total;
        min_partition_size = min_size_for_ionodes(total);
    } else {
        ionode_count = total;
        min_partition_size = min_size_for_ionodes(total);
    }
    if (free_cards) free_cards(list);
    return build ? n : result;
}

int cmZbBP::initResources(rm_BP_t *rec) {
    string bid;
    int loc[3] = {0, 0, 0}, sdb = 0, s = 0, item = 0;
    zb_get_text(rec, 2000, bid);
    zb_get(rec, 2003, loc);
    zb_get_byte(rec, 2007, sdb);
    int result = zb_get(rec, 2001, &s) != 0;
    result += zb_get(rec, 2010, &item) != 0;
    // State 0 is kept only together with the item value 16: 0 with 16 stays 0, 0 with any other
    // value becomes 3, and a state other than 0 is not touched.
    if (s == 0 && item != 16) s = 3;
    if (result != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get BP info from DB\n");
        return result;
    }
    subdivided_busy = sdb;
    basePartitionState(s);
    // Must come before the cards are read, because the id is what the bridge is asked for and what
    // the cards build their locations from.
    id = bid;
    location.x = grid_position.x = loc[0];
    location.y = grid_position.y = loc[1];
    location.z = grid_position.z = loc[2];
    int total = 0;
    int cards = read_node_cards(true, total);
    // Set here as well because read_node_cards returns early without a list and then sets neither.
    // In that case total is 0 and the smallest partition is 512.
    ionode_count = total;
    min_partition_size = min_size_for_ionodes(total);
    dprintfx(D_ALWAYS,
             "MZ: ZB: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d "
             "min_partition_size = %d\n",
             id.data(), loc[0], loc[1], loc[2], cards, total, min_partition_size);
    return 0;
}

int cmZbBP::updateResources(rm_BP_t *rec, int mode) {
    int s = 0, memory = 0, ps = 0, sdb = 0, item8 = 0, item = 0;
    string p;
    int result = zb_get(rec, 2001, &s) != 0;
    result += zb_get(rec, 2009, &memory) != 0;
    result += zb_get_text(rec, 2004, p) != 0;
    result += zb_get(rec, 2005, &ps) != 0;
    result += zb_get_byte(rec, 2007, sdb) != 0;
    result += zb_get_byte(rec, 2008, item8) != 0;
    result += zb_get(rec, 2010, &item) != 0;
    if (s == 0 && item != 16) s = 3;
    const zb_bp_state_t old_state = state;
    const int old_sdb = subdivided_busy;
    // One failed read is enough to leave all of the base partition's fields and cards as they
    // were.
    if (result == 0) {
        current_partition_id = p;
        basePartitionState(s);
        basePartitionCnodeMemory(memory);
        currentPartitionState(ps);
        subdivided_busy = sdb;
        // Reading the cards is left out only while the base partition was and is up and was and is
        // not subdivided. Mode 2 forces the read.
        const bool quiet =
            state == ZB_BP_UP && old_state == ZB_BP_UP && !sdb && !old_sdb && mode != 2;
        if (!quiet) {
            int total = 0;
            int rc = read_node_cards(false, total);
            if (rc == 5) {
                // The code replaces the count of failures, so the caller sees exactly 5.
                result = 5;
            } else {
                result += rc;
            }
        }
    }
    dprintfx(D_ALWAYS, "MZ: ZB: BP=%s SDB=%s PT=%s(%s)\n", id.data(), subdivided_busy ? "Y" : "N",
             p.data(), enum_to_string(rm_to_ZbPartitionState_t(ps)));
    return result;
}

// Returns null when the base partition has no switch in that dimension.
cmZbSwitch *cmZbBP::getSwitch(int dim) const {
    for (cmZbSwitch *s : switches)
        if (s->dimension == dim) return s;
    return nullptr;
}

cmZbWire *cmZbBP::toSwitchWire(int dim) const {
    // Passes over wires that end at a base partition, and tests the switch before reading its
    // dimension.
    for (cmZbWire *w : toSwitchWires)
        if (!w->isToBP() && w->toSwitch() && w->toSwitch()->dimension == dim) return w;
    return nullptr;
}

// The counterpart for the way back, which goes by the switch the wire comes from. Null means there
// is no such wire.
cmZbWire *cmZbBP::fromSwitchWire(int dim) const {
    for (cmZbWire *w : fromSwitchWires)
        if (!w->isFromBP() && w->fromSwitch() && w->fromSwitch()->dimension == dim) return w;
    return nullptr;
}
