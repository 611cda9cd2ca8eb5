/*
 * Gives job commands their log names and passes each machine the tree could not serve to
 * jobCommandFailed.
 */
#include "schedd/fanout/ScheddJobCmd.h"

#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"

// Codes not listed here, such as 95 and 96, get their text from transaction_name.
const char *jobCommandText(int code) {
    switch (code) {
        case 17:
            return "RmStartdFiles";
        case 53:
            return "RemoveStep";
        case 55:
            return "VerifyStep";
        case 56:
            return "VacateStep";
        case 89:
            return "CompleteJob";
        case 161:
            return "HierarchicalRemoveStepCmd";
        default:
            return transaction_name(code);
    }
}

ScheddJobCmd::~ScheddJobCmd() {}

HierJobCmd *ScheddJobCmd::allocScheddJobCmd() { return new ScheddJobCmd(); }

void ScheddJobCmd::reportFailure() {
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (!d) return;
    string name;
    int code = 0;
    // Each failed machine is looked up among the step's machines there.
    for (int i = 0; getErrorMachine(i, name, code); i++)
        d->jobCommandFailed(stepId, command, dispatchTime, name, code);
}
