// A command of one cluster carried out in another (the -X option of the
// job-control and query commands), and the answers that come back.
//
// RemoteCmdRequest is what travels: the kind of request (its sub-type), the
// requesting user's id, the remote-command block and the request's own
// parameter block. The command sends it to a schedd of its own cluster
// (RemoteCmd, 135), that schedd to an inbound schedd of the target cluster
// (ScheddRemoteCmd, 142). Wire order: sub-type, user id, the block's
// fields in the order below, then the parameter block.
//
// RemoteCmdAnswer is one answer record: sent by the target cluster to the
// issuing schedd over the link between the clusters (136), and by the
// issuing schedd to the waiting command (136 on the command's port). Every
// request gets exactly one answer with the final flag set. An inbound
// schedd's word on a job sent to it (a submission or a move) is one too,
// of its own data kind: it names the job, the host and port the job said
// its command waits on, and the schedd that held the job before; it goes
// to the outbound schedd that sent the job, which passes it on.
//
// A query's answer may also travel in parts, to a receiver that asked for
// them: part records (answer records of kind QUERY_ANSWER with the final
// flag 0, a slice of the answer and no messages) follow one another on one
// connection with no acknowledgement between them, and the final record
// (the rest of the answer, the messages and the result) is acknowledged as
// a whole answer is. Each hop passes a part on as it comes, so the hops
// and the command's decoding overlap. A request asks for parts with a word
// after its parameter block; a reader of the older form skips it with the
// rest of the record, and a request without it is answered whole.
#ifndef COREMZ_REMOTECMDPARMS_H
#define COREMZ_REMOTECMDPARMS_H

#include <string>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

class RemoteCmdParms {
  public:
    int route(MzStream &s);

    string issuing_cluster;
    string remote_cluster;
    string orig_host;       // host of the waiting command
    int socket_port = 0;    // its port
    int query_command = 0;  // for queries: the code of the query asked for
    string target_host;     // a host the command names (job's schedd, queried schedd)
    string issuing_schedd;  // set by the issuing schedd
    string serving_schedd;  // set by the serving schedd
    // The issuing schedd's number of the request: the answers name it.
    int request_id = 0;
};

// "[origHost]->[issuingCluster:issuingSchedd]->[remoteCluster:servingSchedd]",
// with "->[targetHost]" after it when the block names a target host.
string remoteRouteText(const RemoteCmdParms &r);

class RemoteCmdRequest {
  public:
    // The kinds of request.
    enum { CANCEL = 15, HOLD = 28, PRIO = 42, QUERY = 43, CKPT = 83, MODIFY = 86 };

    RemoteCmdRequest() = default;
    // Takes parms (owned from now on) of kind subType.
    RemoteCmdRequest(int subType, CmdParms *parms) : sub_type(subType), _parms(parms) {}
    ~RemoteCmdRequest();
    RemoteCmdRequest(const RemoteCmdRequest &) = delete;
    RemoteCmdRequest &operator=(const RemoteCmdRequest &) = delete;

    // Both directions; decoding makes the parameter block of the kind
    // read. 0 on failure (also for an unknown kind while decoding).
    int route(MzStream &s);
    // A new empty parameter block of a kind; null for an unknown one.
    static CmdParms *makeParms(int subType);
    // The name of a kind for logs ("unknown" otherwise).
    static const char *kindName(int subType);

    CmdParms *parms() const { return _parms; }
    // Gives up the parameter block (the caller owns it).
    CmdParms *release() {
        CmdParms *p = _parms;
        _parms = nullptr;
        return p;
    }

    int sub_type = 0;
    int user_id = -1;
    RemoteCmdParms remote;

    // The answer forms the sender of a request takes.
    enum AnswerForm { WHOLE = 0, IN_PARTS = 1 };
    int answer_form = WHOLE;
    // The word after the parameter block: written as form holds it; read
    // when the record holds one, else form is WHOLE (a sender of the older
    // form). Call it before the record is skipped.
    static int routeAnswerForm(MzStream &s, int &form);

  private:
    CmdParms *_parms = nullptr;
};

class RemoteCmdAnswer {
  public:
    int route(MzStream &s);

    // The data kinds: messages only, or the messages and the answer of a
    // query as the daemon asked there wrote it (its records' bytes; after
    // the messages, in pieces of at most PIECE bytes: their count, then
    // each piece).
    enum { MESSAGES = 1, QUERY_ANSWER = 2, JOB_RESULT = 3 };
    enum { PIECE = 1 << 20 };
    // The slice of the answer one part record carries.
    enum { PART = PIECE };
    // The most an answer gathered from parts may hold.
    static constexpr size_t MAX_PARTS_BYTES = size_t(1) << 30;

    // Whether this record is a part (more of the answer follows on its
    // connection).
    bool isPart() const { return data_kind == QUERY_ANSWER && final_flag == 0; }
    // Encodes the answer in parts: every whole PART of the payload but the
    // last slice as a part record (ended and sent at once), then the final
    // record's items with the rest (not ended: the caller ends it). An
    // answer of one slice is its one record. sentPart tells whether any
    // part record went.
    int writeInParts(MzStream &s, bool *sentPart);
    // Encodes one part record of request id (ended and sent).
    static int writePart(MzStream &s, int requestId, int returnKind, int command, const char *data,
                         size_t len);

    int request_id = 0;
    int return_kind = 0;  // 1: from the issuing schedd, 0: from the target cluster
    int data_kind = MESSAGES;
    int command = 0;
    int rc = 0;
    int final_flag = 1;
    Vector<string> messages{0, 5};
    std::string payload;  // QUERY_ANSWER only
    // JOB_RESULT only (after the messages).
    string job_id;
    string dest_host;        // the job's submit host as it came
    int dest_port = 0;       // the job's API port as it came
    string previous_schedd;  // the schedd that held the job before
};

#endif
