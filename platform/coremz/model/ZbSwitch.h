// A switch of the Zorbane machine (one per base partition and dimension)
// with its port connections, and the connection record itself.
//
// Fast form of a connection: from port, to port, partition id, partition
// state. Fast form of a switch: id, state, base-partition id, dimension,
// then the connection list's fast form.
#ifndef COREMZ_ZBSWITCH_H
#define COREMZ_ZBSWITCH_H

#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"

class ZbPortConnection : public Context {
  public:
    int sub_type() const override { return MZ_ZbPortConnection; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(string(enum_to_string(from_port))); }

    void fromSwitchPort(int rm_port) { from_port = rm_to_ZbPort_t(rm_port); }
    void toSwitchPort(int rm_port) { to_port = rm_to_ZbPort_t(rm_port); }
    void currentPartitionState(int rm_state) {
        partition_state = rm_to_ZbPartitionState_t(rm_state);
    }

    zb_port_t from_port = ZB_PORT_NAV;
    zb_port_t to_port = ZB_PORT_NAV;
    string partition_id;
    zb_partition_state_t partition_state = ZB_PARTITION_FREE;

  protected:
    void describe(FieldVisitor &v) override;
};

class ZbSwitch : public Context {
  public:
    ZbSwitch();
    ~ZbSwitch() override;
    int sub_type() const override { return MZ_ZbSwitch; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }

    void zbSwitchState(int rm_state) { state = rm_to_ZbSwitchState_t(rm_state); }
    void zbSwitchDimension(int rm_dimension) {
        dimension = rm_to_ZbSwitchDimension_t(rm_dimension);
    }

    string id;
    zb_switch_state_t state = ZB_SWITCH_UP;
    string bp_id;
    zb_switch_dimension_t dimension = ZB_DIM_NAV;
    ContextList<ZbPortConnection> connections;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
