// The command side of a request carried out in another cluster (-X): the
// request goes as RemoteCmd (135) to a gateway schedd of this cluster (its
// outbound schedd hosts, then its inbound ones), which acknowledges it at
// once; the outcome comes later as answer records (136) to a port of this
// call's own, from a daemon of that schedd's machine only. The call waits
// until the answer with the final flag has come, the schedd is gone, or
// the time-out has passed.
//
// A query's caller may give a reader of its answer: the request then asks
// for the answer in parts, and when it comes so the reader decodes it on
// the calling thread while the parts still arrive (a link cut before the
// final record ends the reader's stream). An answer that comes whole (an
// issuing schedd of the older form) is left in the payload as before.
#ifndef COREMZ_REMOTECMDCLIENT_H
#define COREMZ_REMOTECMDCLIENT_H

#include <functional>
#include <string>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"

class ApiProcess;
class RemoteCmdAnswer;
class MzStream;

struct RemoteCmdOutcome {
    // NO_MULTICLUSTER: this cluster has no multicluster environment;
    // NO_SCHEDD: no gateway schedd of this cluster took the request;
    // NO_PORT: no port for the answer could be opened; NO_ANSWER: taken,
    // but no final answer came; ANSWERED: rc and messages hold it.
    enum State { NO_MULTICLUSTER, NO_SCHEDD, NO_PORT, NO_ANSWER, ANSWERED };
    State state = NO_MULTICLUSTER;
    int rc = 0;
    std::vector<std::string> messages;
    std::string schedd;  // the schedd that took the request
    // A query's answer: the bytes of the daemon's records.
    bool has_payload = false;
    std::string payload;
    // The answer came in parts and went to the reader (payload is empty):
    // read_ok tells whether the reader read it whole.
    bool read_as_it_came = false;
    bool read_ok = false;
};

// Reads a query's answer from a stream placed at its first record; true
// when it was read whole.
using RemoteAnswerReader = std::function<bool(MzStream &)>;

class RemoteCmdClient {
  public:
    explicit RemoteCmdClient(ApiProcess *process) : _process(process) {}

    // Sends parms (of kind subType, see RemoteCmdRequest) for cluster and
    // waits for its answer. queryCommand and targetHost fill the block's
    // fields of the same names.
    RemoteCmdOutcome send(int subType, CmdParms &parms, const char *cluster, int queryCommand = 0,
                          const char *targetHost = nullptr,
                          const RemoteAnswerReader *reader = nullptr);

    // The longest wait for the final answer (seconds).
    void setWaitSeconds(int s) { _wait_seconds = s; }

    // The answer-record driver's work, for the tests: reads one answer from
    // s (not yet checked for its sender), answers 1, and returns whether it
    // was read.
    static bool readAnswer(MzStream &s, int &rc, int &finalFlag,
                           std::vector<std::string> &messages);
    // The same with the whole answer record (a query's payload too).
    static bool readAnswer(MzStream &s, RemoteCmdAnswer &a);

  private:
    ApiProcess *_process;
    int _wait_seconds = 900;
};

#endif
