// The active schedd list of the acting central manager's master: fetched
// from the negotiator (GetActiveScheddsCmd, 14) on a timer that starts at
// 5 s and doubles up to 600 s, and handed to clients (GetScheddListTx, 15)
// as the public schedds in a rotating order, so that the clients spread
// over them. The list is never cleared: a master back in standby answers
// with the list it fetched last.
#ifndef MASTER_ACTIVESCHEDDS_H
#define MASTER_ACTIVESCHEDDS_H

#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/IntervalTimer.h"
#include "master/settings/MasterContext.h"

class CommandTable;

class ActiveScheddList {
  public:
    struct Entry {
        std::string host;
        bool isPublic;
    };
    // Replaces the list (an empty one leaves it as it was).
    void set(const std::vector<Entry> &list);
    // Every host, in the negotiator's order.
    std::vector<std::string> all() const;
    // The public schedds, starting one public schedd further on each call
    // and wrapping around; empty when there is none.
    std::vector<std::string> publicRotation();
    int cursor() const;

  private:
    mutable std::mutex _m;
    std::vector<Entry> _list;
    int _cursor = -1;
};

// Whether the configuration makes host's schedd public (the machine
// stanza's schedd_host keyword).
bool isPublicSchedd(const char *host);

// The timer's next interval: twice the current one, at most 600000 ms.
int nextScheddHostInterval(int ms);

class ScheddHostTimer : public IntervalTimer {
  public:
    explicit ScheddHostTimer(MasterContext *master) : _m(master) {}
    ~ScheddHostTimer() override;
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    enum { FIRST_MS = 5000, LAST_MS = 600000 };

  private:
    MasterContext *_m;
};

// 14 to the negotiator: the answer is a run of host-name strings closed by
// an integer element, which becomes the master's list while the master
// lives. Never retried.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
  public:
    explicit GetActiveScheddsOutboundTransaction(MasterLink master)
        : OutboundTransAction(MZ_CMD_GET_ACTIVE_SCHEDDS, MZ_SOCKET_STREAM),
          _master(std::move(master)) {}
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    MasterLink _master;
};

// 15 from any client: one array element of the public schedds' names.
class GetScheddListInboundTransaction : public InboundTransAction {
  public:
    GetScheddListInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

void registerActiveScheddCommands(CommandTable *table);

#endif
