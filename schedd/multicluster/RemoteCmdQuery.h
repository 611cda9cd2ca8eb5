// The queries of another cluster's user (-X of mzq, mzstatus and mzclass),
// on the serving schedd, once the request was checked and its user mapped
// (RemoteCmdExecute).
//
// The query is asked of the daemon that holds the data, as the mapped user
// (never with the schedd's own rights): the helper mzremotequery, run as
// that user, sends it to this cluster's central manager (machines, clusters,
// classes, jobs) or to the schedd the request names (jobs), and prints the
// daemon's answer as it came; the answer record carries it back whole.
// Each failed attempt adds its message (2539-853, 2539-854, 2539-855,
// 2539-859; an attempt that reached no daemon none); after six attempts (a
// job query four) the answer is 2539-858 with result -9. A schedd that
// answers a multicluster query with a negative count is not asked again:
// 2539-856 with result -5 and an empty list at once. A success after failed
// attempts keeps their messages. A job query in its analysis form is
// answered from mzq -s run here as the mapped user (its exit status
// decides: non-zero is -1). A named schedd must be a machine of this
// cluster (-3 otherwise, nothing asked); an unknown query code gets
// 2539-851 with -9. A multicluster query of this schedd itself is answered
// here, from its own view.
#ifndef SCHEDD_REMOTECMDQUERY_H
#define SCHEDD_REMOTECMDQUERY_H

#include <string>

class RemoteCmdAnswer;
class RemoteCmdRequest;
struct RemoteJobSettings;

class RemoteCmdQuery {
  public:
    // Fills the final answer of the query req.
    static void execute(RemoteCmdRequest &req, const RemoteJobSettings &s, RemoteCmdAnswer &a);

    // What one run of the helper gave.
    struct Attempt {
        // "answered", "no-connection", "send-parameters", "send-end",
        // "read" (or what else the helper printed).
        std::string word;
        std::string payload;  // answered: the daemon's records
    };
    // Parses the helper's output: its first line, then the answer; or
    // "copied", the answer as it came, and the word on the last line.
    static Attempt parse(std::string out);
    // The message a failed attempt adds ("" for none), prefixed with the
    // route text.
    static std::string attemptMessage(const Attempt &a, int code, const std::string &route);
    // Whether an attempt ends the query with its answer whatever attempts
    // are left (a multicluster count below 0: the schedd refused).
    static bool endsAtOnce(const Attempt &a);
    // The attempts a query code gets.
    static int attemptsOf(int code);
};

#endif
