// The value sets of the Zorbane machine records, the conversions from the
// control system's values (the bridge hands plain ints) and their names.
#ifndef COREMZ_ZBTYPES_H
#define COREMZ_ZBTYPES_H

enum zb_partition_state_t : int {
    ZB_PARTITION_FREE = 0,
    ZB_PARTITION_CONFIGURING = 1,
    ZB_PARTITION_READY = 2,
    ZB_PARTITION_BUSY = 3,
    ZB_PARTITION_DEALLOCATING = 4,
    ZB_PARTITION_ERROR = 5,
    ZB_PARTITION_NAV = 6
};

enum zb_connection_t : int {
    ZB_MESH = 0,
    ZB_TORUS = 1,
    ZB_CONNECTION_NAV = 2,
    ZB_PREFER_TORUS = 3
};

enum zb_partition_type_t : int {
    ZB_HPC = 0,
    ZB_HTC_SMP = 1,
    ZB_HTC_DUAL = 2,
    ZB_HTC_VN = 3,
    ZB_HTC_LINUX_SMP = 4
};

// The component states share their values: 0 is UP, anything else is not.
// Each component has its own type with the same set, named after it.
#define ZB_COMPONENT_STATES(P) P##_UP = 0, P##_DOWN = 1, P##_MISSING = 2, P##_ERROR = 3, P##_NAV = 4
enum zb_bp_state_t : int { ZB_COMPONENT_STATES(ZB_BP) };
enum zb_node_card_state_t : int { ZB_COMPONENT_STATES(ZB_NODE_CARD) };
enum zb_switch_state_t : int { ZB_COMPONENT_STATES(ZB_SWITCH) };
enum zb_wire_state_t : int { ZB_COMPONENT_STATES(ZB_WIRE) };
#undef ZB_COMPONENT_STATES

enum zb_quarter_t : int { ZB_Q1 = 0, ZB_Q2 = 1, ZB_Q3 = 2, ZB_Q4 = 3, ZB_QUARTER_NONE = 4 };

enum zb_node_mode_t : int { ZB_COPROCESSOR = 0, ZB_VIRTUAL_NODE = 1, ZB_NODE_MODE_NAV = 2 };

enum zb_switch_dimension_t : int { ZB_DIM_X = 0, ZB_DIM_Y = 1, ZB_DIM_Z = 2, ZB_DIM_NAV = 3 };
typedef zb_switch_dimension_t ZbSwitchDimension_t;

// Ports 0 to 5 join switches of neighbouring base partitions (plus and
// minus per dimension); 6 to 11 are the switch's own ports to its base
// partition and its split cables.
enum zb_port_t : int {
    ZB_PORT_PLUS_X = 0,
    ZB_PORT_MINUS_X = 1,
    ZB_PORT_PLUS_Y = 2,
    ZB_PORT_MINUS_Y = 3,
    ZB_PORT_PLUS_Z = 4,
    ZB_PORT_MINUS_Z = 5,
    ZB_PORT_S0 = 6,
    ZB_PORT_S1 = 7,
    ZB_PORT_S2 = 8,
    ZB_PORT_S3 = 9,
    ZB_PORT_S4 = 10,
    ZB_PORT_S5 = 11,
    ZB_PORT_NAV = 12
};

enum zb_job_state_t : int {
    ZB_JOB_IDLE = 0,
    ZB_JOB_STARTING = 1,
    ZB_JOB_RUNNING = 2,
    ZB_JOB_TERMINATED = 3,
    ZB_JOB_KILLED = 4,
    ZB_JOB_ERROR = 5,
    ZB_JOB_DYING = 6,
    ZB_JOB_DEBUG = 7,
    ZB_JOB_LOAD = 8,
    ZB_JOB_LOADED = 9,
    ZB_JOB_BEING_LOADED = 10,
    ZB_JOB_NAV = 11
};

// The control system's values are the same numbers; a value outside a set
// becomes that set's NAV value.
zb_partition_state_t rm_to_ZbPartitionState_t(int rm_state);
zb_connection_t rm_to_ZbConnection_t(int rm_connection);
zb_port_t rm_to_ZbPort_t(int rm_port);
zb_job_state_t rm_to_ZbJobState_t(int rm_state);
zb_bp_state_t rm_to_ZbBPState_t(int rm_state);
zb_node_card_state_t rm_to_ZbNodeCardState_t(int rm_state);
zb_switch_state_t rm_to_ZbSwitchState_t(int rm_state);
zb_wire_state_t rm_to_ZbWireState_t(int rm_state);
zb_quarter_t rm_to_ZbQuarter_t(int rm_quarter);
zb_switch_dimension_t rm_to_ZbSwitchDimension_t(int rm_dimension);
// PREFER_TORUS and NAV have no control-system value: they give MESH.
int ZbConnection_t_to_rm(zb_connection_t c);
int ZbPort_t_to_rm(zb_port_t p);

// Compute-node memory classes of the control system in megabytes
// (0: 256, 1: 512, 2: 1024, 3: 2048, 4: 4096); 0 for an unknown class.
int zb_memory_class_megabytes(int memory_class);

const char *enum_to_string(zb_partition_state_t v);
const char *enum_to_string(zb_connection_t v);
const char *enum_to_string(zb_partition_type_t v);
const char *enum_to_string(zb_bp_state_t v);
const char *enum_to_string(zb_node_card_state_t v);
const char *enum_to_string(zb_switch_state_t v);
const char *enum_to_string(zb_wire_state_t v);
const char *enum_to_string(zb_quarter_t v);
const char *enum_to_string(zb_node_mode_t v);
const char *enum_to_string(zb_switch_dimension_t v);
const char *enum_to_string(zb_port_t v);
const char *enum_to_string(zb_job_state_t v);

#endif
