// The schedd's contact with the central managers of peer clusters. The
// configuration marks no peer up and no contact known (bits 4 and 8 of a
// cluster's flag word): the schedd learns both.
//
// - A peer's negotiator contacting this schedd as its inbound schedd
//   (FirstRemoteCMContact, 104, schedd/daemon/ScheddClusterContact.h)
//   proves the peer's central manager alive: once its contact is taken the
//   peer is marked up (taken).
// - The main cluster's schedd, and a schedd that is an inbound schedd of
//   the main cluster, ask every peer for contact at start and at each
//   reconfiguration (request): the contact order (104, coremz/net/
//   ClusterLinkContact.h) to the peer's first inbound schedd; the answer
//   taken marks the peer up.
// - What must reach a peer's central manager goes through queueWhenKnown:
//   at once when the peer is up with its contact known; else the contact
//   is asked for and the transaction queued when the answer is taken, so a
//   job or a report that comes before the contact is learned is not lost
//   (it is dropped, logged, only when the contact cannot be made).
// - A reconfiguration makes new cluster objects: the contacts learned are
//   given back by the core (ClusterContact::restoreKnown) and the up marks
//   by restoreUp, from the names upNow took before the configuration was
//   read again.
#ifndef SCHEDD_SCHEDDPEERCONTACT_H
#define SCHEDD_SCHEDDPEERCONTACT_H

#include <set>
#include <string>

class MzMCluster;
class OutboundTransAction;

namespace ScheddPeerContact {

// Whether this schedd asks the peers for contact: its cluster is the
// scale-across main cluster, or this host is one of the main cluster's
// inbound schedds.
bool asksPeers();
// The contact order to target's first inbound schedd (null: every
// configured peer with an inbound schedd). A peer asked already and not
// yet answered is not asked again.
void request(MzMCluster *target);
// The peer's own first contact was taken here: it is up.
void taken(MzMCluster *peer);
// Puts tx on the queue to peer's central manager now, or once its contact
// is known (see above); the caller keeps its reference. 1 when queued or
// held for the contact, 0 when dropped (logged).
int queueWhenKnown(MzMCluster *peer, OutboundTransAction *tx);
// The names of the peers marked up now, and marking them up again on a
// new configuration's objects.
std::set<std::string> upNow();
void restoreUp(const std::set<std::string> &names);
// Transactions held for a contact (tests).
int held();

}  // namespace ScheddPeerContact

#endif
