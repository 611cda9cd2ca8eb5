// The order to a schedd to send its jobs again (code 116): its payload is a
// list of names, here the name of the peer cluster that came up.
#ifndef CM_REFETCHJOBSOUTBOUNDTX_H
#define CM_REFETCHJOBSOUTBOUNDTX_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class RefetchJobsOutboundTx : public OutboundTransAction {
  public:
    explicit RefetchJobsOutboundTx(const Vector<string> &names)
        : OutboundTransAction(116, MZ_SOCKET_STREAM), _names(names) {}
    // The list, then the end of the record.
    void do_command() override;
    const Vector<string> &names() const { return _names; }

  private:
    Vector<string> _names;
};

#endif
