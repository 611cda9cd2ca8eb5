/*
 * Turns the affinity enums into their names for output, and a resource set name back into its
 * type. The two directions are not symmetric: unknown values print as an UNKNOWN name, while
 * unknown text reads as a user-defined set.
 */
#include "coremz/model/RSetReq.h"

#include <strings.h>

const char *enum_to_string(RSetSupportType t) {
    switch (t) {
        case RSET_MCM_AFFINITY:
            return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS:
            return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED:
            return "RSET_USER_DEFINED";
        case RSET_NONE:
            return "RSET_NONE";
    }
    // Reached by a value outside the enum, which is possible because RSetReq keeps its type as a
    // plain int.
    return "RSET_UNKNOWN";
}

const char *enum_to_string(SmtStateType t) {
    switch (t) {
        case SMT_DISABLED:
            return "SMT_DISABLED";
        case SMT_ENABLED:
            return "SMT_ENABLED";
        case SMT_NOT_SUPPORT:
            return "SMT_NOT_SUPPORT";
    }
    return "SMT_UNKNOWN";
}

const char *enum_to_string(AffinityOption_t t) {
    switch (t) {
        case MCM_MEM_REQ:
            return "MCM_MEM_REQ";
        case MCM_MEM_PREF:
            return "MCM_MEM_PREF";
        case MCM_MEM_NONE:
            return "MCM_MEM_NONE";
        case MCM_SNI_REQ:
            return "MCM_SNI_REQ";
        case MCM_SNI_PREF:
            return "MCM_SNI_PREF";
        case MCM_SNI_NONE:
            return "MCM_SNI_NONE";
        case MCM_DISTRIBUTE:
            return "MCM_DISTRIBUTE";
        case MCM_ACCUMULATE:
            return "MCM_ACCUMULATE";
        case MCM_NOT_SPECIFIED:
            return "MCM_NOT_SPECIFIED";
    }
    return "MCM_UNKNOWN";
}

RSetSupportType rset_type_from_text(const char *text) {
    // Missing text means no set was asked for, so it must not fall through to the user-defined
    // case.
    if (text == nullptr || *text == '\0') return RSET_NONE;
    if (strcasecmp(text, "RSET_MCM_AFFINITY") == 0) return RSET_MCM_AFFINITY;
    if (strcasecmp(text, "RSET_CONSUMABLE_CPUS") == 0) return RSET_CONSUMABLE_CPUS;
    if (strcasecmp(text, "RSET_NONE") == 0) return RSET_NONE;
    // RSET_USER_DEFINED itself needs no comparison, since it ends here too.
    return RSET_USER_DEFINED;
}
