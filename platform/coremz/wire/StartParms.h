// The start request of an external scheduler (code 84): the step to start,
// the machines of its tasks (one entry per task, in task order; a machine
// running k tasks is listed k times) and, optionally, the adapter windows
// the tasks use as five parallel lists, one entry per window. An empty
// device list gives no windows.
//
// Wire order after the CmdParms fields: the step id, the machines, the
// devices, the protocols, the subsystems, the windows and the window
// memory (64-bit).
#ifndef COREMZ_STARTPARMS_H
#define COREMZ_STARTPARMS_H

#include <cstdint>

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class StartParms : public CmdParms {
  public:
    explicit StartParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;

    string step_id;
    Vector<string> machines{0, 5};
    Vector<string> devices{0, 5};
    Vector<string> protocols{0, 5};
    Vector<string> subsystems{0, 5};
    Vector<int> windows{0, 5};
    Vector<uint64_t> memory{0, 5};
};

#endif
