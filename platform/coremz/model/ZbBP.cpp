/*
 * Moves the base partition, node card and I/O node records over a stream and shows their fields to
 * a visitor. Routing nests: a base partition routes its node-card list, and each node card routes
 * its I/O-node list in turn. The order of the calls is the wire layout, so both ends must agree on
 * it. The describe methods present the same fields under their specification numbers.
 */
#include "coremz/model/ZbBP.h"

#include "coremz/model/ZbFields.h"

// The chain stops at the first field that fails and gives 0, leaving the later fields untouched.
// The state goes through an int and is written back, so this one function serves sending and
// receiving.
int ZbIONode::routeFastPath(MzStream &s) {
    return s.route(id) && s.route(location) && s.route(node_card_id) && s.route(ip_address) &&
           s.route(current_partition_id) && route_enum(s, current_partition_state);
}

void ZbIONode::describe(FieldVisitor &v) {
    v.field(MZ_ZbIONodeId, id);
    v.field(MZ_ZbIONodeLocation, location);
    v.field(MZ_ZbIONodeNodeCardId, node_card_id);
    v.field(MZ_ZbIONodeIpAddress, ip_address);
    v.field(MZ_ZbIONodeCurrentPartitionId, current_partition_id);
    // The visitor gets an int copy that is stored back afterwards, so a value it changes reaches
    // the member.
    zb_enum_field(v, MZ_ZbIONodeCurrentPartitionState, current_partition_state);
}

ZbNodeCard::ZbNodeCard() {}

ZbNodeCard::~ZbNodeCard() {
    UiLink<ZbIONode> *cur = nullptr;
    ionodes.destroy(cur);
}

// The I/O-node count travels as a field of its own, and nothing here derives it from the list or
// checks it against the list that follows.
int ZbNodeCard::routeFastPath(MzStream &s) {
    return s.route(id) && s.route(location) && s.route(bp_id) && route_enum(s, state) &&
           route_enum(s, quarter) && s.route(ionode_count) && s.route(current_partition_id) &&
           route_enum(s, current_partition_state) && s.route(subdivided_busy) &&
           ionodes.routeFastPath(s);
}

void ZbNodeCard::describe(FieldVisitor &v) {
    v.field(MZ_ZbNodeCardId, id);
    v.field(MZ_ZbNodeCardLocation, location);
    v.field(MZ_ZbNodeCardBPId, bp_id);
    zb_enum_field(v, MZ_ZbNodeCardState, state);
    zb_enum_field(v, MZ_ZbNodeCardQuarter, quarter);
    v.field(MZ_ZbNodeCardIONodeCount, ionode_count);
    v.field(MZ_ZbNodeCardCurrentPartitionId, current_partition_id);
    zb_enum_field(v, MZ_ZbNodeCardCurrentPartitionState, current_partition_state);
    v.field(MZ_ZbNodeCardSubdividedBusy, subdivided_busy);
    v.object(MZ_ZbNodeCardIONodes, &ionodes);
}

ZbBP::ZbBP() {}

ZbBP::~ZbBP() {
    UiLink<ZbNodeCard> *cur = nullptr;
    node_cards.destroy(cur);
}

// A new field has to be placed at the same point for sender and receiver, since nothing in this
// form names the fields. The node-card list sits in the middle: the route flag and the two numbers
// after it can only be read once the whole list has been.
int ZbBP::routeFastPath(MzStream &s) {
    return s.route(id) && route_enum(s, state) && route_size3d(s, location) &&
           route_size3d(s, grid_position) && s.route(current_partition_id) &&
           route_enum(s, current_partition_state) && s.route(subdivided_busy) && s.route(drained) &&
           s.route(cnode_memory) && node_cards.routeFastPath(s) && s.route(route_flag) &&
           s.route(ionode_count) && s.route(min_partition_size);
}

void ZbBP::describe(FieldVisitor &v) {
    v.field(MZ_ZbBPId, id);
    zb_enum_field(v, MZ_ZbBPState, state);
    v.object(MZ_ZbBPLocation, &location);
    v.object(MZ_ZbBPGridPosition, &grid_position);
    v.field(MZ_ZbBPCurrentPartitionId, current_partition_id);
    zb_enum_field(v, MZ_ZbBPCurrentPartitionState, current_partition_state);
    v.field(MZ_ZbBPSubdividedBusy, subdivided_busy);
    v.field(MZ_ZbBPDrained, drained);
    v.field(MZ_ZbBPCnodeMemory, cnode_memory);
    v.object(MZ_ZbBPNodeCards, &node_cards);
    v.field(MZ_ZbBPRouteFlag, route_flag);
    v.field(MZ_ZbBPIONodeCount, ionode_count);
    v.field(MZ_ZbBPMinPartitionSize, min_partition_size);
}
