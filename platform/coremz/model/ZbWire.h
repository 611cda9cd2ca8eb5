// A cable of the Zorbane machine between two ports of switches or of a
// switch and a base partition.
//
// Fast form: id, state, from component, from port, to component, to port,
// current partition id and state. The tagged form sends nothing.
#ifndef COREMZ_ZBWIRE_H
#define COREMZ_ZBWIRE_H

#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"

class ZbWire : public Context {
  public:
    int sub_type() const override { return MZ_ZbWire; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }

    void zbWireState(int rm_state) { state = rm_to_ZbWireState_t(rm_state); }
    void currentPartitionState(int rm_state) {
        current_partition_state = rm_to_ZbPartitionState_t(rm_state);
    }

    string id;
    zb_wire_state_t state = ZB_WIRE_UP;
    string fromComponentId;
    zb_port_t from_port = ZB_PORT_NAV;
    string toComponentId;
    zb_port_t to_port = ZB_PORT_NAV;
    string current_partition_id;
    zb_partition_state_t current_partition_state = ZB_PARTITION_FREE;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
