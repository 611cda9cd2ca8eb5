/*
 * Tears down the list of queued steps together with its machine.
 */
#include "schedd/ScheddMachine.h"

#include "schedd/ScheddStep.h"

ScheddMachine::~ScheddMachine() { stepList.destroy(); }
