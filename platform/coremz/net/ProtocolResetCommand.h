// The protocol reset (ProtocolReset, 36): the daemons of a host now speak
// another protocol version, so what a daemon remembers of that host's
// version must be replaced.
//
// Request: the host's name (a string) and the version (an int; 0 forgets
// the version, so the next connection learns it again), then the end of
// the record. Answer: one int, 0 when the request was taken (whether or
// not the host is in the machine table), -1 when it was refused or could
// not be read, in a record of its own.
//
// The receiver sets the last known version of the host's machine, when the
// host is in its machine table; a host that is not is left alone (nothing
// is added for a name that comes from a request). A subclass acts on the
// request after the answer (reset()), as the master does by passing it on
// to the daemons of its machine.
#ifndef COREMZ_PROTOCOLRESETCOMMAND_H
#define COREMZ_PROTOCOLRESETCOMMAND_H

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class InProtocolResetCommand : public InboundTransAction {
  public:
    InProtocolResetCommand(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~InProtocolResetCommand() override;

    // The base admits only an authenticated sender; a daemon narrows it to
    // the senders it trusts.
    int commandFilter() override;
    // A refused sender is answered -1 (so it does not wait for a time-out).
    int validateFailure() override;
    // Reads the request, applies it to the machine table, answers, then
    // calls reset() for a request that was taken.
    void do_command() override;

    // What the daemon does beyond the machine table; nothing by default.
    virtual void reset(const string &host, int version);

    const string &host() const { return _host; }
    int version() const { return _version; }

    // Sets the last known version of host's machine; false when host is
    // not in the machine table (or the version is negative).
    static bool applyReset(const string &host, int version);

  protected:
    string _host;
    int _version = 0;
};

// The request on its way to another daemon. Sent again at most `retries`
// times after a failed attempt (a daemon that does not answer does not keep
// its queue busy).
class OutProtocolResetCommand : public OutboundTransAction {
  public:
    OutProtocolResetCommand(const string &host, int version, int retries = 3);
    void do_command() override;
    int reInit(int retryCount) override;

    const string &host() const { return _host; }
    int version() const { return _version; }
    // The answer of the last attempt (-1 until one was read).
    int answer() const { return _answer; }

  private:
    string _host;
    int _version;
    int _retries;
    int _answer = -1;
};

#endif
