// Test helper: the names of the machines on a negotiator's server path, in
// the path's order (the highest MACHPRIO first), read under the path's lock
// as the cycle reads it.
#pragma once

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"

namespace mztest {

inline std::vector<std::string> server_path_order(cm *negotiator) {
    std::vector<std::string> out;
    BTreeManager<cmMachine, cmMachine>::PathList l(0, 5);
    negotiator->serverpath.lock.p();
    for (void *e = negotiator->serverpath.path.locate_first(l); e != nullptr;
         e = negotiator->serverpath.path.locate_next(l))
        out.push_back(static_cast<cmMachine *>(e)->name().data());
    negotiator->serverpath.lock.v();
    return out;
}

}  // namespace mztest
