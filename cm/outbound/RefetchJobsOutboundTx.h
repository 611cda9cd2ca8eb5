// The order to a schedd to send its jobs again (code 116): its payload is a
// list of names, here the name of the peer cluster that came up. Wire form
// after the command code: XDR int list flag (1 when the list is not
// empty); with flag 1 the list (count, growth increment, the names); the
// end of the record; then one XDR int from the schedd (its value is not
// examined). A failed send is repeated while the schedd is marked up.
#ifndef CM_REFETCHJOBSOUTBOUNDTX_H
#define CM_REFETCHJOBSOUTBOUNDTX_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class RefetchJobsOutboundTx : public OutboundTransAction {
  public:
    explicit RefetchJobsOutboundTx(const Vector<string> &names)
        : OutboundTransAction(MZ_CMD_REFETCH_JOBS, MZ_SOCKET_STREAM), _names(names) {}
    void do_command() override;
    int reInit(int retryCount) override;
    const Vector<string> &names() const { return _names; }

  private:
    Vector<string> _names;
};

#endif
