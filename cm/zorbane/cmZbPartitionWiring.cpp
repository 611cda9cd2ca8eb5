// A planned partition filled from one wiring per dimension: its base
// partitions, wires and the switch settings that join them.
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "cm/zorbane/cmZbWiring.h"
#include "coremz/runtime/debug.h"

// Turns one wiring per dimension into the contents of a partition. setWiring collects the base
// partitions at every x, y, z position the three masks select, then walks the machine's Z, Y and X
// lines through them and records their wires. Along each line it hands neighbouring wires to
// updateSwitches, which adds the port connection joining them to this partition's own switch list.
// Without a machine model nothing is filled in.
void cmZbPartition::setWiring(cmZbWiring &wx, cmZbWiring &wy, cmZbWiring &wz,
                              bool extra_split_wires) {
    if (zb_mach == nullptr) return;
    const std::vector<int> xs = mask_positions(wx.bp_mask), ys = mask_positions(wy.bp_mask),
                           zs = mask_positions(wz.bp_mask);
    dprintfx(D_FULLDEBUG, "ZB: cmZbPartition::setWiring() wiringX = %s\n",
             wx.toString(false).data());
    dprintfx(D_FULLDEBUG, "ZB: cmZbPartition::setWiring() wiringY = %s\n",
             wy.toString(false).data());
    dprintfx(D_FULLDEBUG, "ZB: cmZbPartition::setWiring() wiringZ = %s\n",
             wz.toString(false).data());
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                cmZbBP *bp = zb_mach->at(x, y, z);
                // A position with no base partition in the model is skipped, so bps can hold fewer
                // entries than the product of the three mask counts.
                if (bp == nullptr) continue;
                bps.push_back(bp);
                base_partitions.insert(bp->id);
            }
    std::vector<int> x_order;
    // Only the X order can gain extra split wires; Y and Z use the order stored in their wiring.
    if (extra_split_wires)
        zb_mach->wireOrderWithExtraSplitWires(wx, xs, x_order);
    else
        x_order = wx.wire_order;

    auto take_line = [&](std::vector<cmZbWire *> *line, const std::vector<int> &order) {
        if (line == nullptr) return;
        std::vector<cmZbWire *> ws;
        // Indexes outside the line are dropped before pairing. With order 4, 1, 7 on a line of six
        // wires, wires 4 and 1 remain and one pair goes to updateSwitches.
        for (int k : order)
            if (k >= 0 && k < static_cast<int>(line->size())) ws.push_back((*line)[k]);
        for (size_t k = 1; k < ws.size(); k++) updateSwitches(ws[k - 1], ws[k]);
        for (cmZbWire *w : ws) {
            wire_list.push_back(w);
            wires.insert(w->id);
        }
    };
    for (int x : xs)
        for (int y : ys) take_line(zb_mach->line(2, x, y), wz.wire_order);
    for (int x : xs)
        for (int z : zs) take_line(zb_mach->line(1, x, z), wy.wire_order);
    for (int y : ys)
        for (int z : zs) take_line(zb_mach->line(0, y, z), x_order);

    UiLink<ZbSwitch> *cur = nullptr;
    for (int i = 0, n = switches.count(); i < n; i++) {
        ZbSwitch *s = switches._list.next(cur);
        dprintfx(D_NEGOTIATE, "ZB: cmZbPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n",
                 s->id.data(), s->bp_id.data(), enum_to_string(s->dimension));
        UiLink<ZbPortConnection> *cc = nullptr;
        for (int k = 0, m = s->connections.count(); k < m; k++) {
            ZbPortConnection *c = s->connections._list.next(cc);
            dprintfx(D_FULLDEBUG, "ZB: cmZbPartition::setWiring()   connection: from=%s to=%s\n",
                     enum_to_string(c->from_port), enum_to_string(c->to_port));
        }
    }
}

void cmZbPartition::updateSwitches(cmZbWire *in, cmZbWire *out) {
    // A pair that meets at a base partition has no switch between its wires, so there is nothing
    // to set.
    if (in == nullptr || out == nullptr || in->isToBP() || out->isFromBP()) return;
    cmZbSwitch *model = in->toSwitch();
    ZbSwitch *sw = nullptr;
    UiLink<ZbSwitch> *cur = nullptr;
    for (int i = 0, n = switches.count(); i < n && sw == nullptr; i++) {
        ZbSwitch *s = switches._list.next(cur);
        if (s->id == in->toComponentId) sw = s;
    }
    // The switch is created on the first pair that passes through it; later pairs with the same
    // component id append to its connections.
    if (sw == nullptr) {
        cmZbSwitch *made = new cmZbSwitch();
        made->id = in->toComponentId;
        if (model != nullptr) {
            made->bp_id = model->bp_id;
            made->dimension = model->dimension;
        }
        switches.insert_last(made);
        sw = made;
    }
    ZbPortConnection *pc = new ZbPortConnection();
    // The connection enters at the port where the first wire ends and leaves at the port where the
    // second begins.
    pc->from_port = in->to_port;
    pc->to_port = out->from_port;
    sw->connections.insert_last(pc);
}
