/*
 * Carries a command and its answers between clusters by routing their fields through an MzStream,
 * where the same call writes when encoding and reads when decoding. A request sends its kind
 * first, so that the reader can make the matching parameter block before reading into it. An
 * answer's data kind likewise decides what follows its messages: nothing, the job fields, or a
 * payload in counted pieces. Long query answers can be cut into several records that route() reads
 * back one at a time, so the field order in route() has to stay the same in writePart() and
 * writeInParts().
 */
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
    // A block from an earlier decode is deleted here, so pointers taken from parms() before this
    // call are no longer valid.
    if (s.isDecoding()) {
        delete _parms;
        _parms = makeParms(sub_type);
    }
    // Null means an unknown kind when decoding, or a request without parameters when encoding. The
    // fields before it have already gone through the stream by then.
    return _parms != nullptr && _parms->route(s);
}

namespace {

// The pieces of len bytes at data: their count, then each as a datum.
int encode_pieces(MzStream &s, const char *data, size_t len) {
    // Rounds up: 2 * PIECE + 77 bytes make 3 pieces, the last of 77, and no bytes make a count of
    // 0 with nothing after it.
    int pieces = int((len + RemoteCmdAnswer::PIECE - 1) / RemoteCmdAnswer::PIECE);
    if (!s.route(pieces)) return 0;
    for (int i = 0; i < pieces; i++) {
        size_t at = size_t(i) * RemoteCmdAnswer::PIECE;
        datum d = {const_cast<char *>(data + at),
                   int(std::min(len - at, size_t(RemoteCmdAnswer::PIECE)))};
        if (!s.route(d)) return 0;
    }
    return 1;
}

}  // namespace

int RemoteCmdRequest::routeAnswerForm(MzStream &s, int &form) {
    if (s.isEncoding()) return s.route(form);
    if (!s.isDecoding()) return 1;
    // A record of the older form ends at the parameter block.
    int word = WHOLE;
    // A failed read is no error here but the sign of a record without the word, and a word other
    // than IN_PARTS also counts as WHOLE.
    form = s.route(word) && word == IN_PARTS ? int(IN_PARTS) : int(WHOLE);
    return 1;
}

int RemoteCmdAnswer::writePart(MzStream &s, int requestId, int returnKind, int command,
                               const char *data, size_t len) {
    // Kind QUERY_ANSWER with final flag 0 is what isPart() looks for on the receiving side.
    int kind = QUERY_ANSWER, rc = 0, final = 0;
    Vector<string> none(0, 5);
    s.encode();
    return s.route(requestId) && s.route(returnKind) && s.route(kind) && s.route(command) &&
           s.route(rc) && s.route(final) && none.route(s) && encode_pieces(s, data, len) &&
           s.endofrecord(1);
}

int RemoteCmdAnswer::writeInParts(MzStream &s, bool *sentPart) {
    if (sentPart != nullptr) *sentPart = false;
    if (data_kind != QUERY_ANSWER || payload.size() <= size_t(PART)) return route(s);
    size_t at = 0;
    // The strict comparison leaves 1 to PART bytes for the final record: of 2 * PART bytes one
    // part goes out and the second slice stays.
    for (; payload.size() - at > size_t(PART); at += PART) {
        if (!writePart(s, request_id, return_kind, command, payload.data() + at, PART)) return 0;
        // Stays true if a later part fails, so the caller learns that records of this answer had
        // already gone out.
        if (sentPart != nullptr) *sentPart = true;
    }
    s.encode();
    return s.route(request_id) && s.route(return_kind) && s.route(data_kind) && s.route(command) &&
           s.route(rc) && s.route(final_flag) && messages.route(s) &&
           encode_pieces(s, payload.data() + at, payload.size() - at);
}

int RemoteCmdAnswer::route(MzStream &s) {
    if (!s.route(request_id) || !s.route(return_kind) || !s.route(data_kind) || !s.route(command) ||
        !s.route(rc) || !s.route(final_flag) || !messages.route(s))
        return 0;
    if (data_kind == JOB_RESULT)
        return s.route(job_id) && s.route(dest_host) && s.route(dest_port) &&
               s.route(previous_schedd);
    if (data_kind != QUERY_ANSWER) return 1;
    if (s.isEncoding()) return encode_pieces(s, payload.data(), payload.size());
    int pieces = 0;
    if (!s.route(pieces) || pieces < 0) return 0;
    if (s.isDecoding()) {
        payload.clear();
        // Room for the pieces announced, within a bound a peer cannot
        // raise: no regrowth of a large answer piece by piece.
        payload.reserve(size_t(std::min(pieces, 64)) * PIECE);
        // Past 64 pieces (64 MiB) the string grows only as pieces really arrive.
        for (int i = 0; i < pieces; i++) {
            // Each piece is read where it belongs in the answer (the wire
            // form of a datum: its length, then its bytes).
            unsigned len = 0;
            // Checked before payload grows. After a failure payload still holds the pieces read so
            // far, so the answer must not be used.
            if (!s.route(len) || len > unsigned(PIECE)) return 0;
            const size_t at = payload.size();
            payload.resize(at + len);
            if (len > 0 && !mz_xdr_opaque(s.xdrs(), &payload[at], len)) return 0;
        }
    }
    return 1;
}
