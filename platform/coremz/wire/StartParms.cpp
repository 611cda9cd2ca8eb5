/*
 * Routes a start request in one fixed order for both directions, stopping at the first field that
 * fails.
 */
#include "coremz/wire/StartParms.h"

int StartParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(step_id) && machines.route(s) && devices.route(s) &&
           protocols.route(s) && subsystems.route(s) && windows.route(s) && memory.route(s);
}
