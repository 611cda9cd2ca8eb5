/*
 * Carries the order's own four fields after the base ones, with one chain of calls for both
 * directions; the first field that fails ends it and gives 0.
 */
#include "coremz/wire/MzFairShareParms.h"

#include "coremz/runtime/debug.h"

int MzFairShareParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(savedir_given) && s.route(file_path) &&
           s.route(file_given) && s.route(operation);
}

void MzFairShareParms::printData(const char *caller) const {
    if (caller == nullptr) caller = "void MzFairShareParms::printData(const char*) const";
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: operation = %d, savedir given = %d, file given = %d, file = %s\n",
             caller, operation, savedir_given, file_given, file_path.data());
}
