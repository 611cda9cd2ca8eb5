/*
 * Answers questions about a specification number by expanding the one table into the cases of a
 * switch. A new table entry therefore needs no change here.
 */
#include "coremz/wire/Specification.h"

const char *specification_name(int specno) {
    switch (specno) {
#define MZ_SPEC_NAME(name, number, version) \
    case number:                            \
        return #name;
        // The names are string literals made from the table, so callers must not free them.
        MZ_SPECIFICATION_TABLE(MZ_SPEC_NAME)
#undef MZ_SPEC_NAME
        default:
            return "UNKNOWN";
    }
}

const char *specification_name(MZ_Specification specno) {
    return specification_name(static_cast<int>(specno));
}

bool specification_known(int specno) {
    switch (specno) {
#define MZ_SPEC_KNOWN(name, number, version) case number:
        // The labels expand without statements between them, so every known number runs into the
        // one return.
        MZ_SPECIFICATION_TABLE(MZ_SPEC_KNOWN)
#undef MZ_SPEC_KNOWN
        return true;
        default:
            return false;
    }
}

int specification_first_version(MZ_Specification specno) {
    switch (static_cast<int>(specno)) {
#define MZ_SPEC_VERSION(name, number, version) \
    case number:                               \
        return version;
        MZ_SPECIFICATION_TABLE(MZ_SPEC_VERSION)
#undef MZ_SPEC_VERSION
        default:
            // A number outside the table gets the same answer as one that every version knows;
            // specification_known() tells them apart.
            return 0;
    }
}
