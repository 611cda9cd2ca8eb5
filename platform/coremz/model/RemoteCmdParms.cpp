#include "coremz/model/RemoteCmdParms.h"

#include <algorithm>
#include <cstdlib>

#include "coremz/model/CkptParms.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/QueryParms.h"

int RemoteCmdParms::route(MzStream &s) {
    return s.route(issuing_cluster) && s.route(remote_cluster) && s.route(orig_host) &&
           s.route(socket_port) && s.route(query_command) && s.route(target_host) &&
           s.route(issuing_schedd) && s.route(serving_schedd) && s.route(request_id);
}

string remoteRouteText(const RemoteCmdParms &r) {
    if (r.target_host.empty())
        return string::format("[%s]->[%s:%s]->[%s:%s]", r.orig_host.data(),
                              r.issuing_cluster.data(), r.issuing_schedd.data(),
                              r.remote_cluster.data(), r.serving_schedd.data());
    return string::format("[%s]->[%s:%s]->[%s:%s]->[%s]", r.orig_host.data(),
                          r.issuing_cluster.data(), r.issuing_schedd.data(),
                          r.remote_cluster.data(), r.serving_schedd.data(), r.target_host.data());
}

RemoteCmdRequest::~RemoteCmdRequest() { delete _parms; }

CmdParms *RemoteCmdRequest::makeParms(int subType) {
    switch (subType) {
        case CANCEL:
            return new MzCancelParms();
        case HOLD:
            return new MzHoldParms();
        case PRIO:
            return new MzPrioParms();
        case QUERY:
            return new QueryParms();
        case CKPT:
            return new CkptParms();
        case MODIFY:
            return new MzModifyParms();
        default:
            return nullptr;
    }
}

const char *RemoteCmdRequest::kindName(int subType) {
    switch (subType) {
        case CANCEL:
            return "cancel";
        case HOLD:
            return "hold";
        case PRIO:
            return "priority";
        case QUERY:
            return "query";
        case CKPT:
            return "checkpoint";
        case MODIFY:
            return "modify";
        default:
            return "unknown";
    }
}

int RemoteCmdRequest::route(MzStream &s) {
    if (!s.route(sub_type) || !s.route(user_id) || !remote.route(s)) return 0;
    if (s.isDecoding()) {
        delete _parms;
        _parms = makeParms(sub_type);
    }
    return _parms != nullptr && _parms->route(s);
}

int RemoteCmdAnswer::route(MzStream &s) {
    if (!s.route(request_id) || !s.route(return_kind) || !s.route(data_kind) || !s.route(command) ||
        !s.route(rc) || !s.route(final_flag) || !messages.route(s))
        return 0;
    if (data_kind != QUERY_ANSWER) return 1;
    int pieces = int((payload.size() + PIECE - 1) / PIECE);
    if (!s.route(pieces) || pieces < 0) return 0;
    if (s.isDecoding()) {
        payload.clear();
        // Room for the pieces announced, within a bound a peer cannot
        // raise: no regrowth of a large answer piece by piece.
        payload.reserve(size_t(std::min(pieces, 64)) * PIECE);
        for (int i = 0; i < pieces; i++) {
            // Each piece is read where it belongs in the answer (the wire
            // form of a datum: its length, then its bytes).
            unsigned len = 0;
            if (!s.route(len) || len > unsigned(PIECE)) return 0;
            const size_t at = payload.size();
            payload.resize(at + len);
            if (len > 0 && !mz_xdr_opaque(s.xdrs(), &payload[at], len)) return 0;
        }
        return 1;
    }
    if (!s.isEncoding()) return 1;
    for (int i = 0; i < pieces; i++) {
        size_t at = size_t(i) * PIECE;
        datum d = {const_cast<char *>(payload.data() + at),
                   int(std::min(payload.size() - at, size_t(PIECE)))};
        if (!s.route(d)) return 0;
    }
    return 1;
}
