// The inbound schedd's answer to a peer cluster's first contact
// (FirstRemoteCMContact, 104; the wire is in coremz/net/ClusterLinkContact.h):
// served on the schedd's port for other clusters only. The asker must be the
// cluster the link proved; its contact is recorded, the peer is taken as
// up (schedd/multicluster/ScheddPeerContact.h), and the answer says where
// this cluster's central manager is. A contact that names another
// cluster, or a central manager that cluster does not have, is logged and
// not answered.
#ifndef SCHEDD_SCHEDDCLUSTERCONTACT_H
#define SCHEDD_SCHEDDCLUSTERCONTACT_H

#include "coremz/net/InboundTransAction.h"

class FirstRemoteCMContactInboundTransaction : public InboundTransAction {
  public:
    FirstRemoteCMContactInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

#endif
