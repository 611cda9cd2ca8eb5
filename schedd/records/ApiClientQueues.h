// The way to the API clients of interactive jobs and to the clients that
// wait for a checkpoint: where such a client may be reached (a machine of
// the configuration, a port from 1 to 65535) and one outbound queue toward
// each client, shared by every event and answer sent to it.
#ifndef SCHEDD_APICLIENTQUEUES_H
#define SCHEDD_APICLIENTQUEUES_H

#include "coremz/runtime/string.h"

class Job;
class MachineQueue;

// The host and port of job's API client: false (host and port untouched)
// when the job has no submit host that is a machine of the configuration
// or no client port from 1 to 65535.
bool apiClientOf(const Job *job, string &host, int &port);
// The same for a host and port given apart.
bool apiClientAddress(const string &clientHost, int clientPort, string &host, int &port);

// The queue toward the API client on host:port, made at the first use.
MachineQueue *apiClientQueue(const string &host, int port);
// The queue toward the client on clientHost:clientPort that waits for the
// checkpoint updates of step stepId, with the client's host and port (as
// apiClientAddress finds them); null, with the transaction named in the
// log, when the client cannot be reached there.
MachineQueue *ckptClientQueue(const string &stepId, const char *transaction,
                              const string &clientHost, int clientPort, string &host, int &port);
// The client's job is gone: its queue is dropped once what it still holds
// has gone out or been given up (within a minute; on a thread of its own),
// so that no queue and its thread stay behind for every job that had one.
void releaseApiClientQueue(const string &host, int port);

#endif
