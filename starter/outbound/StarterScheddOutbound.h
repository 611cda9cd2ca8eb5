// What the starter fetches from the job's schedd, one request per
// connection: the owner's credential (81) and the staged executable (59).
// Each is sent synchronously from the job manager (sendToSchedd), which
// reads the send result (StarterContext::return_code) right afterwards.
#ifndef STARTER_STARTERSCHEDDOUTBOUND_H
#define STARTER_STARTERSCHEDDOUTBOUND_H

#include "coremz/runtime/string.h"
#include "starter/outbound/StarterOutbound.h"

class Credential;
class MachineQueue;

// The credential of the step's owner; the answer fills credential.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetCredentialsOutboundTransaction(const string &step_id, Credential *credential);
    void do_command() override;

  private:
    string _step_id;
    Credential *_credential;
};

// The staged executable, written into the open file fd (not owned); a
// reason for a failure goes to message.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetExecutableOutboundTransaction(const string &step_id, int fd, const string &path,
                                     string *message);
    void do_command() override;

  private:
    string _step_id;
    int _fd;
    string _path;
    string *_message;
};

// Sends tx to the schedd on host and waits until it is done. 1 when the
// send failed (StarterContext::return_code), else 0.
int sendToSchedd(const string &host, OutboundTransAction *tx);
// The same on the queue q, which stays the caller's.
int sendAndWait(MachineQueue *q, OutboundTransAction *tx);

#endif
