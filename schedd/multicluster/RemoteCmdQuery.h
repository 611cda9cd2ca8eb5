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
//
// A job or machine answer for a request that takes parts is passed on
// while the helper still writes it (RemoteAnswerFeed): the answer's sender
// is queued once a whole part is there. An attempt that fails before the
// sender took its first part is tried again as before; one that fails
// after is not (the command has part of an answer): the final record
// then says the answer was cut short, with result -2.
#ifndef SCHEDD_REMOTECMDQUERY_H
#define SCHEDD_REMOTECMDQUERY_H

#include <cstddef>
#include <memory>
#include <string>

class RemoteAnswerFeed;
class RemoteCmdAnswer;
class RemoteCmdRequest;
struct RemoteJobSettings;

class RemoteCmdQuery {
  public:
    // Fills the final answer of the query req. When feed is given and the
    // answer went on while it came, *feed is the answer's feed: a is its
    // final record, for the feed (RemoteAnswerFeed::finish), not to be
    // sent again.
    static void execute(RemoteCmdRequest &req, const RemoteJobSettings &s, RemoteCmdAnswer &a,
                        std::shared_ptr<RemoteAnswerFeed> *feed = nullptr);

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

    // One attempt's output as it is read. After a first line "copied" the
    // answer's bytes go to the feed as they come, all but the last few,
    // which may be the line of the word that ends the output; any other
    // output is kept and parsed whole at the end.
    class Output {
      public:
        Output(RemoteAnswerFeed &feed, size_t most);
        // More of the output; true when a part became whole in the feed.
        bool take(const char *bytes, size_t n);
        // The attempt, at the end of the output. A copied answer's bytes
        // are all in the feed (the payload stays empty).
        Attempt finish();

      private:
        void copy(const char *bytes, size_t n);
        RemoteAnswerFeed &_feed;
        size_t _most;  // the most the feed may be given
        std::string _head;
        std::string _tail;
        bool _decided = false, _copied = false, _over = false, _made = false;
    };
};

#endif
