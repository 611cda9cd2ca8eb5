/*
 * Turns the control system's integers into the record enums, two of them back again, and enum
 * values into names. Incoming numbers pass through in_range, which replaces an unlisted one with
 * the set's fallback; names pass through name_of, which checks the index itself because an enum
 * can hold a number that was never converted.
 */
#include "coremz/model/ZbTypes.h"

namespace {

// The bound last is inclusive. For partition states it is 5 and nav is 6, so an incoming 6 gives
// NAV just as 42 does.
template <class E>
E in_range(int v, int last, E nav) {
    return v >= 0 && v <= last ? static_cast<E>(v) : nav;
}

const char *name_of(int v, const char *const *names, int count) {
    return v >= 0 && v < count ? names[v] : "<unknown>";
}

// Contains the return of the function that uses it. The enum value is the array index, so the
// names must stand in numeric order without gaps.
#define NAMES(v, ...)                                                             \
    do {                                                                          \
        static const char *const names[] = {__VA_ARGS__};                         \
        return name_of(static_cast<int>(v), names, sizeof names / sizeof *names); \
    } while (0)

// The four component state sets share their values and names.
const char *component_state_name(int v) { NAMES(v, "UP", "DOWN", "MISSING", "ERROR", "NAV"); }

}  // namespace

zb_partition_state_t rm_to_ZbPartitionState_t(int s) { return in_range(s, 5, ZB_PARTITION_NAV); }
// Stops at 1: an incoming 3 gives NAV, not PREFER_TORUS.
zb_connection_t rm_to_ZbConnection_t(int c) { return in_range(c, 1, ZB_CONNECTION_NAV); }
zb_port_t rm_to_ZbPort_t(int p) { return in_range(p, 11, ZB_PORT_NAV); }
zb_job_state_t rm_to_ZbJobState_t(int s) { return in_range(s, 10, ZB_JOB_NAV); }
zb_bp_state_t rm_to_ZbBPState_t(int s) { return in_range(s, 3, ZB_BP_NAV); }
zb_node_card_state_t rm_to_ZbNodeCardState_t(int s) { return in_range(s, 3, ZB_NODE_CARD_NAV); }
zb_switch_state_t rm_to_ZbSwitchState_t(int s) { return in_range(s, 3, ZB_SWITCH_NAV); }
zb_wire_state_t rm_to_ZbWireState_t(int s) { return in_range(s, 3, ZB_WIRE_NAV); }
zb_quarter_t rm_to_ZbQuarter_t(int q) { return in_range(q, 3, ZB_QUARTER_NONE); }
zb_switch_dimension_t rm_to_ZbSwitchDimension_t(int d) { return in_range(d, 2, ZB_DIM_NAV); }

int ZbConnection_t_to_rm(zb_connection_t c) { return c == ZB_TORUS ? 1 : 0; }
int ZbPort_t_to_rm(zb_port_t p) { return p >= 0 && p <= 11 ? static_cast<int>(p) : 12; }

// Doubles 256 once per class, so class 2 gives 1024. The range test also keeps a negative shift
// count out.
int zb_memory_class_megabytes(int memory_class) {
    return memory_class >= 0 && memory_class <= 4 ? 256 << memory_class : 0;
}

const char *enum_to_string(zb_partition_state_t v) {
    NAMES(v, "FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR", "NAV");
}
// NAV is 2 and PREFER_TORUS 3, hence NAV isn't last here.
const char *enum_to_string(zb_connection_t v) { NAMES(v, "MESH", "TORUS", "NAV", "PREFER_TORUS"); }
const char *enum_to_string(zb_partition_type_t v) {
    NAMES(v, "HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP");
}
const char *enum_to_string(zb_bp_state_t v) { return component_state_name(v); }
const char *enum_to_string(zb_node_card_state_t v) { return component_state_name(v); }
const char *enum_to_string(zb_switch_state_t v) { return component_state_name(v); }
const char *enum_to_string(zb_wire_state_t v) { return component_state_name(v); }
const char *enum_to_string(zb_quarter_t v) { NAMES(v, "Q1", "Q2", "Q3", "Q4", "NONE"); }
const char *enum_to_string(zb_node_mode_t v) { NAMES(v, "COPROCESSOR", "VIRTUAL", "NAV"); }
const char *enum_to_string(zb_switch_dimension_t v) { NAMES(v, "X", "Y", "Z", "NAV"); }
const char *enum_to_string(zb_port_t v) {
    NAMES(v, "PLUS_X", "MINUS_X", "PLUS_Y", "MINUS_Y", "PLUS_Z", "MINUS_Z", "S0", "S1", "S2", "S3",
          "S4", "S5", "NAV");
}
const char *enum_to_string(zb_job_state_t v) {
    NAMES(v, "IDLE", "STARTING", "RUNNING", "TERMINATED", "KILLED", "ERROR", "DYING", "DEBUG",
          "LOAD", "LOADED", "BEING_LOADED", "NAV");
}
