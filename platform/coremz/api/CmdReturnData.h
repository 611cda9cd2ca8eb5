// The outcome of a request that a command waits for on a port of its own
// (a move of a job to another cluster): the daemons that carry the request
// out send it one answer record (RemoteReturnCmd, 136) at a time, the last
// one marked final.
#ifndef COREMZ_CMDRETURNDATA_H
#define COREMZ_CMDRETURNDATA_H

#include "coremz/runtime/string.h"

class RemoteCmdParms;

// One answer record to the command of requester (its host and port):
// returnKind 1 from a schedd of the command's cluster, 2 from the central
// manager; dataKind 1 marks the final answer, 0 an intermediate one;
// command the request's code, rc 0 or the failure's code, text for the
// user. Tried once, each read and write bounded; false when the command
// did not take it. Called without the process-wide control or with it
// (it is given up while the record travels).
bool mz_send_cmd_return_data(const RemoteCmdParms &requester, int returnKind, int dataKind,
                             int command, int rc, const string &text);

#endif
