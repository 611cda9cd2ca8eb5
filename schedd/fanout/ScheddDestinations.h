// The choice of the startds that receive a job command about a running
// step (remove 53, verify 55, vacate 56, complete 89), and the sending of
// it. The daemon forwards its getDestinationNodes and sendCommands here.
#ifndef SCHEDD_SCHEDDDESTINATIONS_H
#define SCHEDD_SCHEDDDESTINATIONS_H

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class MzMachine;
class QdStep;
class ScheddStep;
class ScheddStepOrders;
class Status;

// The machine's row for a job command: its name on the destinations, on
// the secondary list or on neither; may requeue its status. 1 when the
// machine needs no answer.
int getDestinationNodes(int command, ScheddStep *record, MzMachine *machine, Status *status,
                        Vector<string> &destinations, Vector<string> &secondary);
// Sends the command to the step's startds that getDestinationNodes picks
// (per cluster for a scale-across step), through orders' sendHierJobCmd;
// 1 when every machine's row gave 1.
int sendCommands(ScheddStepOrders &orders, ScheddStep *record, QdStep *step, int command);

#endif
