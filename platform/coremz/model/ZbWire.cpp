/*
 * Routes a wire's fields in a fixed order for the fast form and hands the same fields, with tags,
 * to a field visitor.
 */
#include "coremz/model/ZbWire.h"

#include "coremz/model/ZbFields.h"

// Stops at the first field that fails, so a failed read can leave the wire partly filled.
int ZbWire::routeFastPath(MzStream &s) {
    return s.route(id) && route_enum(s, state) && s.route(fromComponentId) &&
           route_enum(s, from_port) && s.route(toComponentId) && route_enum(s, to_port) &&
           s.route(current_partition_id) && route_enum(s, current_partition_state);
}

void ZbWire::describe(FieldVisitor &v) {
    v.field(MZ_ZbWireId, id);
    zb_enum_field(v, MZ_ZbWireState, state);
    v.field(MZ_ZbWireFromComponent, fromComponentId);
    zb_enum_field(v, MZ_ZbWireFromPort, from_port);
    v.field(MZ_ZbWireToComponent, toComponentId);
    zb_enum_field(v, MZ_ZbWireToPort, to_port);
    v.field(MZ_ZbWireCurrentPartitionId, current_partition_id);
    zb_enum_field(v, MZ_ZbWireCurrentPartitionState, current_partition_state);
}
