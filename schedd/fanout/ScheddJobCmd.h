// A job command about one step for the startds of its machines (remove the
// step's files 17, remove 53, verify 55, vacate 56, complete 89, preempt
// 95, resume 96, remove a step the schedd does not hold 161), the payload
// the schedd hands to the startd fan-out tree.
//
// The tree reports the destinations it could not serve back to the
// command (reportFailure, on the schedd's copy or on the one rebuilt from
// a failure report): each failed machine goes to
// QdDaemon::jobCommandFailed, which acts by the command.
#ifndef SCHEDD_SCHEDDJOBCMD_H
#define SCHEDD_SCHEDDJOBCMD_H

#include "coremz/model/HierJobCmd.h"

class ScheddJobCmd : public HierJobCmd {
  public:
    ScheddJobCmd() {}
    ~ScheddJobCmd() override;

    // The allocation hook installed as HierJobCmd::_allocFcn.
    static HierJobCmd *allocScheddJobCmd();

    void reportFailure() override;
};

// The text of a job command's code for the logs.
const char *jobCommandText(int code);

#endif
