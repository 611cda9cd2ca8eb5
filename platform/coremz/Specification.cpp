/*
 * Answers questions about specification numbers by expanding MZ_SPECIFICATION_TABLE into switch
 * cases, with a different macro for each question. A row added to the table reaches every function
 * here, and a number used twice does not compile. Numbers outside the table give "UNKNOWN", false
 * or 0.
 */
#include "coremz/Specification.h"

const char *specification_name(int spec) {
    switch (spec) {
#define MZ_SPEC_NAME(name, number, version) \
    case number:                            \
        return #name;
        MZ_SPECIFICATION_TABLE(MZ_SPEC_NAME)
#undef MZ_SPEC_NAME
    default:
        return "UNKNOWN";
    }
}

const char *specification_name(MZ_Specification spec) { return specification_name(static_cast<int>(spec)); }

bool specification_known(int spec) {
    switch (spec) {
// Yields bare labels that all fall through to the single return true.
#define MZ_SPEC_KNOWN(name, number, version) case number:
        MZ_SPECIFICATION_TABLE(MZ_SPEC_KNOWN)
#undef MZ_SPEC_KNOWN
        return true;
    default:
        return false;
    }
}

int specification_first_version(MZ_Specification spec) {
    switch (static_cast<int>(spec)) {
#define MZ_SPEC_VERSION(name, number, version) \
    case number:                               \
        return version;
        MZ_SPECIFICATION_TABLE(MZ_SPEC_VERSION)
#undef MZ_SPEC_VERSION
    default:
        return 0;
    }
}
