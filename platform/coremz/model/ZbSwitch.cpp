/*
 * Lists the fields of a switch and of its port connections twice, in routeFastPath for the
 * untagged fast form and in describe with a tag for each field, so a new field belongs in both.
 */
#include "coremz/model/ZbSwitch.h"

#include "coremz/model/ZbFields.h"

int ZbPortConnection::routeFastPath(MzStream &s) {
    return route_enum(s, from_port) && route_enum(s, to_port) && s.route(partition_id) &&
           route_enum(s, partition_state);
}

void ZbPortConnection::describe(FieldVisitor &v) {
    zb_enum_field(v, MZ_ZbPortConnectionFromPort, from_port);
    zb_enum_field(v, MZ_ZbPortConnectionToPort, to_port);
    v.field(MZ_ZbPortConnectionPartitionId, partition_id);
    zb_enum_field(v, MZ_ZbPortConnectionPartitionState, partition_state);
}

ZbSwitch::ZbSwitch() {}
ZbSwitch::~ZbSwitch() {}

// The stream's direction decides whether this writes or reads, so the order is the format. The
// first failure stops the rest.
int ZbSwitch::routeFastPath(MzStream &s) {
    return s.route(id) && route_enum(s, state) && s.route(bp_id) && route_enum(s, dimension) &&
           connections.routeFastPath(s);
}

void ZbSwitch::describe(FieldVisitor &v) {
    v.field(MZ_ZbSwitchId, id);
    zb_enum_field(v, MZ_ZbSwitchState, state);
    v.field(MZ_ZbSwitchBPId, bp_id);
    zb_enum_field(v, MZ_ZbSwitchDimension, dimension);
    v.object(MZ_ZbSwitchConnections, &connections);
}
