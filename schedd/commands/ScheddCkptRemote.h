// The waiting requester of a step's checkpoint that is another cluster's
// user: the order came from the serving schedd of a remote command with
// its remote-command block and the wait flag, and the requester's host and
// port it named are that schedd's own. Its answers (the start failure, or
// the end of the checkpoint) go there as RemoteCkptUpdate (146: the block,
// then the report; one int answer), tried three times in all.
//
// The block is kept beside the step's requester until it is answered
// (process-local: a restart of this schedd forgets it, and the step then
// has no waiting requester either).
#ifndef SCHEDD_SCHEDDCKPTREMOTE_H
#define SCHEDD_SCHEDDCKPTREMOTE_H

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/runtime/string.h"

class CkptUpdateData;

// The step's waiting requester is the serving schedd on host and port,
// for the request block.
void rememberRemoteCkptRequester(const string &stepId, const string &host, int port,
                                 const RemoteCmdParms &block);
// The step's requester is no other cluster's (a local order replaced it).
void forgetRemoteCkptRequester(const string &stepId);
// Takes the step's remembered block when its requester is host and port.
bool takeRemoteCkptRequester(const string &stepId, const string &host, int port,
                             RemoteCmdParms &block);

// Queues the report (copied) as 146 for block to the serving schedd on
// host and port, when host is a machine of the configuration; false
// (logged) when it could not be queued.
bool sendRemoteCkptUpdate(const CkptUpdateData &update, const string &host, int port,
                          const RemoteCmdParms &block);
// The start failure (event 4, with text) for the step's remembered remote
// requester on host and port: false, nothing sent, when it has none there.
bool sendRemoteCkptStartError(const string &stepId, const string &host, int port,
                              const string &text);

#endif
