/*
 * Answers a peer cluster's contact order in one exchange on a single stream: the peer's contact is
 * read and checked, the peer is marked as up, and this cluster's own contact is written back. Each
 * early exit leaves _result at zero and sends no reply. The mark is set before the reply is
 * attempted, so it stands even when the reply fails.
 */
#include "schedd/daemon/ScheddClusterContact.h"

#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/ScheddPeerContact.h"

void FirstRemoteCMContactInboundTransaction::do_command() {
    static const char *sig = "virtual void FirstRemoteCMContactInboundTransaction::do_command()";
    ClusterContact asker;
    _stream->decode();
    if (!(_result = asker.route(*_stream))) {
        dprintfx(D_ALWAYS, "%s: Cannot read the contact order.\n", sig);
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Contact order from cluster %s, central manager %s.\n", sig,
             asker.cluster.data(), asker.central_manager.data());
    std::string why;
    if (!asker.take(*_stream, why)) {
        dprintfx(D_ALWAYS | D_SECURITY, "%s: The contact order is refused: %s.\n", sig,
                 why.c_str());
        // The successful read left _result nonzero, so a refusal has to clear it; an east link
        // that names cluster west ends here.
        _result = 0;
        return;
    }
    // The peer's central manager is alive: it is up from now on.
    {
        RefHolder<MzMCluster> peer =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(asker.cluster.data()), sig);
        ScheddPeerContact::taken(peer.get());
    }
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc =
        cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
    if (!mc) {
        dprintfx(D_ALWAYS, "%s: This schedd has no multicluster environment to answer with.\n",
                 sig);
        _result = 0;
        return;
    }
    ClusterContact self = ClusterContact::of(*mc);
    _stream->encode();
    // The record is ended only once the whole contact has been routed, so a partly written answer
    // is not closed as complete.
    _result = self.route(*_stream) && _stream->endofrecord(TRUE);
    if (!_result)
        dprintfx(D_ALWAYS, "%s: Cannot answer the contact order of cluster %s.\n", sig,
                 asker.cluster.data());
}
