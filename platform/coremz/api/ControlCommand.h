// The library side of the daemon control command: the configuration checks
// of mzctl, the class check of a class drain or resume, the machines of the
// cluster, and the control request (code 71 with a CtlParms) to a master
// or, for a purge, to a schedd. The request travels over a connection that
// carries this process's MUNGE credential: the daemon decides from it
// whether the requester may control it; the checks here are for the
// messages only.
#ifndef COREMZ_CONTROLCOMMAND_H
#define COREMZ_CONTROLCOMMAND_H

#include "coremz/runtime/string.h"
#include "coremz/wire/CtlParms.h"
#include "coremz/wire/Vector.h"

class ApiProcess;

// The daemons a control request goes to (as MZ_Daemon numbers them).
enum { CTL_SCHEDD = 1, CTL_MASTER = 3 };

class ControlCommand {
  public:
    explicit ControlCommand(const char *program);

    // 0 when control commands may be given: -1 no configuration could be
    // read, -2 the configuration names no administrator, -3 the invoking
    // user is not one of them.
    int verifyConfig();

    // A positive value when every class of parms is a class of the
    // configuration; 0 after a message naming a class that is not, -1 when
    // the list is empty. mode and hosts name the machines the classes are
    // for (the configuration's classes are the same on every machine).
    int verifyClasses(CtlParms &parms, int mode, char **hosts);

    // Sends the request to the daemon on host; non-zero when it was taken.
    // status is then 0; -3 when the daemon refused the requester, -1 when
    // the daemon could not be reached or its answer read.
    int sendTransaction(CtlParms &parms, int daemon, const char *host);
    int status = 0;

    ApiProcess *process() const { return _process; }
    // The master program the configuration names (MASTER).
    string masterProgram() const;
    // The program directory of the configuration (BIN).
    string programDirectory() const;

  private:
    string _program;
    ApiProcess *_process = nullptr;
    bool _configured = false;
};

// The machines of the cluster: the machine stanzas of the configuration
// (mode 0 and mode 1 alike: the configuration is the one list of them).
void getClusterMachineNames(Vector<string> &names, Vector<string> &, Vector<string> &, int mode);

#endif
