/*
 * Fills the bridge's switch and wire records into the model and answers questions about a wire's
 * ends. The initResources methods read what identifies a record, and the updateResources methods
 * read its changing state. Either kind returns 0 on success and nonzero when a read failed. The
 * wire's end, dimension and ordering methods go through the fromComponent and toComponent links,
 * not the ids read here, so they give useful answers once those links are set.
 */
#include "cm/zorbane/cmZbSwitch.h"

#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbBridgeData.h"
#include "coremz/runtime/debug.h"

int cmZbSwitch::initResources(rm_switch_t *rec) {
    string sid, bid;
    int dim = 0;
    // Each failed read adds 1 and the later reads still run, so the result counts failures: a
    // missing id and dimension give 2. Members are set only when it is 0, which keeps a half-read
    // record out of the object.
    int result = zb_get_text(rec, 6000, sid) != 0;
    result += zb_get_text(rec, 6001, bid) != 0;
    result += zb_get(rec, 6004, &dim) != 0;
    if (result == 0) {
        id = sid;
        bp_id = bid;
        zbSwitchDimension(dim);
        dprintfx(D_SANDBOX, "ZB: switch_id=%s bp_id=%s dim=%s (in init)\n", id.data(), bp_id.data(),
                 enum_to_string(dimension));
    } else {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get Switch info from DB\n");
    }
    return result;
}

int cmZbSwitch::updateResources(rm_switch_t *rec) {
    int st = 0, n = 0;
    int result = zb_get(rec, 6002, &st) != 0;
    result += zb_get(rec, 6005, &n) != 0;
    if (result != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - could not get switch state from the Bridge API.\n");
        return result;
    }
    zbSwitchState(st);
    // Cleared only after both reads succeeded, so a failed state read keeps the old list, and a
    // repeated update does not pile up duplicates.
    connections.clearList();
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_SANDBOX, "ZB: switch_id=%s state=%s (in update)\n", id.data(),
                 enum_to_string(state));
    // The first pass asks for field 6006 and each later one for 6007: with n = 3 the reads are
    // 6006, 6007, 6007. With n = 0 the list stays empty.
    for (int i = 0, field = 6006; i < n; i++, field = 6007) {
        rm_connection_t c;
        int rc = zb_get(rec, field, &c);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get the next Switch Connection from DB\n");
            return rc;
        }
        // A connection record holds the from port, then the to port.
        ZbPortConnection *pc = new ZbPortConnection();
        pc->fromSwitchPort(c.from_port);
        pc->toSwitchPort(c.to_port);
        // A null partition id becomes an empty string.
        pc->partition_id = c.part_id ? c.part_id : "";
        pc->currentPartitionState(c.part_state);
        connections.insert_last(pc);
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_SANDBOX, "ZB:   conn: from=%s to=%s partId=%s partState=%s\n",
                     enum_to_string(pc->from_port), enum_to_string(pc->to_port),
                     pc->partition_id.data(), enum_to_string(pc->partition_state));
    }
    return 0;
}

int cmZbWire::initResources(rm_wire_t *rec) {
    string wid, from, to;
    void *fp = nullptr, *tp = nullptr;
    int fport = 0, tport = 0;
    int result = zb_get_text(rec, 7000, wid) != 0;
    result += zb_get(rec, 7002, &fp) != 0;
    result += zb_get(rec, 7003, &tp) != 0;
    // A missing port handle is never read from; it counts as a failure for both of its fields, so
    // a null fp alone adds 2.
    result += fp ? zb_get_text(fp, 8000, from) != 0 : 1;
    result += fp ? zb_get(fp, 8001, &fport) != 0 : 1;
    result += tp ? zb_get_text(tp, 8000, to) != 0 : 1;
    result += tp ? zb_get(tp, 8001, &tport) != 0 : 1;
    if (result == 0) {
        id = wid;
        fromComponentId = from;
        from_port = rm_to_ZbPort_t(fport);
        toComponentId = to;
        to_port = rm_to_ZbPort_t(tport);
        dprintfx(D_ZORBANE, "ZB: initResources() Wire id = %s from %s:%d to %s:%d\n", id.data(),
                 from.data(), static_cast<int>(from_port), to.data(), static_cast<int>(to_port));
    } else {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get Wire info from DB\n");
    }
    return result;
}

int cmZbWire::updateResources(rm_wire_t *rec) {
    int st = 0, pst = 0;
    string pid;
    int result = zb_get(rec, 7001, &st) != 0;
    result += zb_get_text(rec, 7004, pid) != 0;
    result += zb_get(rec, 7005, &pst) != 0;
    // State, partition id and partition state change together or not at all.
    if (result == 0) {
        zbWireState(st);
        current_partition_id = pid;
        currentPartitionState(pst);
        if (dprintf_flag_is_set(D_SANDBOX))
            dprintfx(D_SANDBOX,
                     "ZB: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n",
                     id.data(), fromComponentId.data(), static_cast<int>(from_port),
                     toComponentId.data(), static_cast<int>(to_port), pid.data(),
                     static_cast<int>(state));
    } else {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to get wire state from the Bridge API.\n");
    }
    return result;
}

// Also false while the end is not linked, so false alone does not mean the end is a switch.
bool cmZbWire::isFromBP() const { return fromComponent && fromComponent->sub_type() == MZ_ZbBP; }
bool cmZbWire::isToBP() const { return toComponent && toComponent->sub_type() == MZ_ZbBP; }

cmZbSwitch *cmZbWire::fromSwitch() const {
    // The cast relies on a linked end being either a base partition or a switch.
    return fromComponent && !isFromBP() ? static_cast<cmZbSwitch *>(fromComponent) : nullptr;
}
cmZbSwitch *cmZbWire::toSwitch() const {
    return toComponent && !isToBP() ? static_cast<cmZbSwitch *>(toComponent) : nullptr;
}

// The from end is asked first; the to end decides only when the wire starts at a base partition or
// has no from link.
zb_switch_dimension_t cmZbWire::zbDimension() const {
    if (fromSwitch()) return fromSwitch()->dimension;
    if (toSwitch()) return toSwitch()->dimension;
    dprintfx(D_ALWAYS,
             "ZB: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "ZbSwitchDimension_t cmZbWire::zbDimension() const", id.data());
    return ZB_DIM_NAV;
}

cmZbBP *cmZbWire::fromBP() const {
    if (isFromBP()) return static_cast<cmZbBP *>(fromComponent);
    return fromSwitch() ? fromSwitch()->bp : nullptr;
}

namespace {

int grid_along(const cmZbBP *bp, int dim) {
    // An end without a base partition gets -1 and so sorts ahead of grid positions from 0 up.
    if (bp == nullptr) return -1;
    return dim == 0 ? bp->grid_position.x : dim == 1 ? bp->grid_position.y : bp->grid_position.z;
}

}  // namespace

// Orders by dimension, then by the source's position along that dimension, then by from port. In
// dimension 0, x = 1 comes before x = 2 whatever the ports. Position across the dimension is not
// compared, so wires of parallel lines can tie.
bool cmZbWire::operator<(const cmZbWire &o) const {
    const int d = zbDimension(), od = o.zbDimension();
    if (d != od) return d < od;
    const int p = grid_along(fromBP(), d), op = grid_along(o.fromBP(), d);
    if (p != op) return p < op;
    return from_port < o.from_port;
}
