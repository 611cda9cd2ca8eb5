/*
 * Answers a query that came from another cluster, filling one RemoteCmdAnswer. execute rejects
 * unknown codes and hosts, answers a multicluster query about this schedd directly, hands the
 * analysis form to mzq -s, and otherwise runs the helper mzremotequery in a retry loop. Each run's
 * output becomes an Attempt, through parse alone or through an Output that passes bytes to a
 * RemoteAnswerFeed as they arrive. The attempt's word then decides between success, another try
 * and an early end. The feed is shared by all attempts of a query, so a retry is possible only
 * while its contents can still be taken back.
 */
#include "schedd/multicluster/RemoteCmdQuery.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coremz/api/MzMClusterQuery.h"
#include "coremz/api/RemoteQueryAnswer.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/RefHolder.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/QueryMCluster.h"
#include "schedd/multicluster/RemoteAnswerFeed.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteCmdForward.h"
#include "schedd/multicluster/RemoteCmdOrder.h"
#include "schedd/multicluster/RemoteJobSettings.h"

namespace {

const char *const sig = "virtual void ScheddRemoteCmdInboundTransaction::do_command()";

// The most a query's answer may hold (the answer record's pieces).
const size_t MAX_ANSWER_BYTES = size_t(1) << 30;

// Replaces earlier messages with this one text; an empty text leaves the list empty. data_kind and
// command are not touched, so a caller that needs other values sets them itself.
void answer_text(RemoteCmdAnswer &a, int rc, const std::string &text) {
    a.rc = rc;
    a.messages.clear();
    if (!text.empty()) a.messages.insert(string(text.c_str()));
}

// The return converts to std::string while the temporary string is still alive, so the caller gets
// its own copy. A format with fewer than three %s leaves the remaining arguments unused.
std::string format(const char *fmt, const std::string &a, const std::string &b = "",
                   const std::string &c = "") {
    return string::format(fmt, a.c_str(), b.c_str(), c.c_str()).data();
}

// The daemon a query code asks, as the messages name it.
const char *peer_word(int code) {
    // Job queries also get "central manager" here, although they may go to a schedd; the give-up
    // text in execute therefore uses its own wording for them.
    return code == MZ_CMD_QUERY_MCLUSTER ? "Schedd" : "central manager";
}

// The analysis of mzq -s for the steps and jobs of the request, run here
// as the mapped user; the request's ids are checked first.
void analysis(RemoteCmdRequest &req, const RemoteJobSettings &s, const std::string &route,
              RemoteCmdAnswer &a) {
    // The cast is unchecked: it relies on execute calling this only for a job query, whose
    // parameters are a QueryParms.
    QueryParms *q = static_cast<QueryParms *>(req.parms());
    // Steps come first, then jobs. The copies give argv writable buffers, so ids must not change
    // between the filling of argv and the end of the run.
    std::vector<std::string> ids;
    for (const Vector<string> *list : {&q->steps, &q->jobs})
        for (int i = 0; i < list->size(); i++) ids.push_back((*list)[i].data());
    std::string line;
    // A request without ids is refused like one with a bad id, so mzq -s is not started without a
    // step or job to analyse.
    bool ok = !ids.empty();
    // The loop goes on after a bad id so that the log line and the message show the whole list. A
    // job id such as b1.4 is tested a second time as b1.4.0; one id that fails both tests refuses
    // the request.
    for (const std::string &id : ids) {
        // A job id is a step id without its step number.
        ok = ok && (ClusterExits::validStepId(id.c_str()) ||
                    ClusterExits::validStepId((id + ".0").c_str()));
        line += id + " ";
    }
    dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: mzq -s %s\n",
             route.c_str(), line.c_str());
    const std::string cluster = req.remote.remote_cluster.data();
    if (!ok) {
        answer_text(a, -1,
                    format("%s2539-833 The ArgList creation returned the error 1 while creating "
                           "the argument list to process the remote mzq command: mzq -s %s. The "
                           "mzq -s command failed for the remote node in cluster %s.\n",
                           "mzq: ", line, cluster));
        return;
    }
    std::string program = std::string(s.exits.binDir.data()) + "/mzq";
    std::vector<char *> argv = {&program[0], const_cast<char *>("-s")};
    for (std::string &id : ids) argv.push_back(&id[0]);
    argv.push_back(nullptr);
    // The child runs under the mapped user's name, with the configured time limit and the same
    // size limit as a helper's answer.
    ClusterExits::Run r =
        ClusterExits::runChild(req.parms()->user_name.data(), program.c_str(), argv.data(),
                               s.exits.timeoutSeconds, false, MAX_ANSWER_BYTES);
    dprintfx(D_MUSTER,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send mzq -s output to the "
             "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             req.remote.orig_host.data(), req.remote.socket_port,
             req.remote.issuing_cluster.data());
    // A child that did not start or ran out of time has no exit status worth reading, so this test
    // must come before waitStatus is used.
    if (r.started != 0 || r.timedOut) {
        answer_text(a, -1,
                    format("%s2539-835 mzq -s %s was requested on cluster %s, but an error "
                           "occurred invoking the mzq binary.\n",
                           "", line, cluster));
        return;
    }
    // Its exit status decides; what it wrote is kept either way.
    bool exited_zero = WIFEXITED(r.waitStatus) && WEXITSTATUS(r.waitStatus) == 0;
    answer_text(a, exited_zero ? 0 : -1, r.bytes + r.err.data());
}

// What a copied answer's output holds back: the line of the word that
// ends it is shorter.
const size_t HELD = 64;

}  // namespace

// The feed is held by reference and must outlive this object; execute keeps it in a shared_ptr
// declared outside the attempt loop.
RemoteCmdQuery::Output::Output(RemoteAnswerFeed &feed, size_t most) : _feed(feed), _most(most) {}

// Works in two stages. Until the first line is known, bytes collect in _head; after "copied" they
// go through copy. The result speaks of this call only, which is why _made is cleared at the
// start.
bool RemoteCmdQuery::Output::take(const char *bytes, size_t n) {
    _made = false;
    if (_decided && _copied) {
        copy(bytes, n);
        return _made;
    }
    // Limits output that is kept whole. _over stays set once it is true, so finish reports "read"
    // even if later chunks would fit again.
    if (_head.size() + n > _most) {
        _over = true;
        return false;
    }
    _head.append(bytes, n);
    if (_decided) return false;
    size_t nl = _head.find('\n');
    if (nl == std::string::npos) {
        // No first line as short as a word: kept whole.
        _decided = _head.size() > HELD;
        return false;
    }
    // The first line is settled once and not examined again, so an answer that happens to contain
    // "copied" further down is not mistaken for the marker.
    _decided = true;
    std::string first = _head.substr(0, nl);
    while (!first.empty() && first.back() == ' ') first.pop_back();
    if (first != "copied") return false;
    _copied = true;
    // A chunk may hold the marker and the start of the answer together: from "copied\nAB" the rest
    // "AB" belongs to the answer. It takes the same path as later chunks so that its end is held
    // back too.
    std::string rest = _head.substr(nl + 1);
    _head.clear();
    copy(rest.data(), rest.size());
    return _made;
}

// Keeps the last 64 bytes seen in _tail and sends everything older to the feed. With 10 bytes held
// and 100 new ones, total is 110 and go is 46: the 10 held bytes leave first, then 36 new ones,
// and the last 64 stay.
void RemoteCmdQuery::Output::copy(const char *bytes, size_t n) {
    if (_over) return;
    const size_t total = _tail.size() + n;
    if (total <= HELD) {
        _tail.append(bytes, n);
        return;
    }
    const size_t go = total - HELD;
    // The limit counts what the feed already holds. Once it would be passed nothing more is added,
    // and finish turns the attempt into a "read" failure; bytes given earlier remain in the feed
    // until execute takes them back.
    if (_feed.size() + go > _most) {
        _over = true;
        return;
    }
    // Held bytes are older than the new ones and must go first, or the answer would be out of
    // order. With 60 held and 10 new, go is 6: six leave the tail, no new byte does, and 54 + 10 =
    // 64 remain.
    const size_t from_tail = std::min(go, _tail.size());
    if (from_tail > 0 && _feed.append(_tail.data(), from_tail)) _made = true;
    const size_t from_bytes = go - from_tail;
    if (from_bytes > 0 && _feed.append(bytes, from_bytes)) _made = true;
    _tail.erase(0, from_tail);
    _tail.append(bytes + from_bytes, n - from_bytes);
}

// To be called once, after the last take, because only then is it known that the held bytes
// contain the closing word.
RemoteCmdQuery::Attempt RemoteCmdQuery::Output::finish() {
    if (_over) {
        Attempt a;
        a.word = "read";
        return a;
    }
    if (!_copied) return parse(std::move(_head));
    // The marker line is put back in front so that parse can separate the last answer bytes from
    // the word. The longest known word, send-parameters, needs 17 bytes with its two newlines, so
    // it fits well within the 64 held.
    Attempt a = parse("copied\n" + _tail);
    // The remaining bytes join the feed only on success. After a failure they are dropped, and the
    // closing word itself never goes into the feed.
    if (a.word == "answered") {
        _feed.append(a.payload.data(), a.payload.size());
        a.payload.clear();
    }
    return a;
}

bool RemoteCmdQuery::endsAtOnce(const Attempt &a) { return a.word == "bad-ack"; }

int RemoteCmdQuery::attemptsOf(int code) { return code == MZ_CMD_QUERY_JOBS ? 4 : 6; }

// Takes the output by value so that a large answer can be moved in and trimmed in place. Output
// without a newline is all word and has no payload; "answered\nDATA" gives the word "answered" and
// the payload "DATA".
RemoteCmdQuery::Attempt RemoteCmdQuery::parse(std::string out) {
    Attempt a;
    size_t nl = out.find('\n');
    a.word = out.substr(0, nl);
    while (!a.word.empty() && a.word.back() == ' ') a.word.pop_back();
    if (nl == std::string::npos) return a;
    if (a.word == "copied") {
        // The answer's bytes as they came, then a newline and the word on
        // a line of its own: the bytes count only when it is "answered".
        size_t sep = out.size() >= 2 && out.back() == '\n' ? out.rfind('\n', out.size() - 2)
                                                           : std::string::npos;
        // Without a closing newline, or with no line after the marker, the helper did not finish,
        // which counts as a failed read. The two may be equal: in "copied\nanswered\n" both are 6,
        // which is an empty answer.
        if (sep == std::string::npos || sep < nl) {
            a.word = "read";
            return a;
        }
        // In "copied\nAB\nanswered\n", 19 bytes long, nl is 6 and sep is 9, so the word is the 8
        // bytes from position 10. Cutting at sep and removing the first 7 bytes then leaves "AB".
        a.word = out.substr(sep + 1, out.size() - sep - 2);
        while (!a.word.empty() && a.word.back() == ' ') a.word.pop_back();
        // A helper that died mid-answer left no word of its own.
        static const char *const words[] = {
            "answered", "no-connection", "send-parameters", "send-end", "read", "ack", "bad-ack"};
        bool known = false;
        for (const char *w : words) known = known || a.word == w;
        if (!known) a.word = "read";
        if (a.word != "answered") return a;
        out.resize(sep);
    }
    // The answer stays where it was read.
    out.erase(0, nl + 1);
    a.payload.swap(out);
    return a;
}

// An empty result tells execute to log the helper's word and error output instead, and to add
// nothing to the answer.
std::string RemoteCmdQuery::attemptMessage(const Attempt &a, int code, const std::string &route) {
    const std::string prefix = route + ": ";
    const char *peer = peer_word(code);
    if (a.word == "send-parameters")
        return format(
            "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n", prefix,
            peer);
    if (a.word == "send-end")
        return format("%s2539-854 An error occurred sending endofrecord. Will Retry.\n", prefix);
    if (a.word == "read")
        return format("%s2539-859 The %s route from the %s failed. Will retry.\n", prefix,
                      RemoteQueryAnswer::itemOf(code), peer);
    // Reached only for output without the "copied" marker, since parse turns this word into "read"
    // when it closes a copied answer.
    if (a.word == "read-count")
        return format("%s2539-859 The %s route from the %s failed. Will retry.\n", prefix,
                      "ZBL machine count", peer);
    if (a.word == "ack")
        return format(
            "%s2539-855 The remote Schedd cannot receive acknowledgement from the "
            "Schedd. Will Retry.\n",
            prefix);
    if (a.word == "bad-ack")
        return format(
            "%s2539-856 A bad ack (<0) was received while reading the MCluster objects "
            "from the Schedd.\n",
            prefix);
    // No daemon reached: the attempt adds nothing.
    return "";
}

// The order of the checks matters: the code is checked before the parameters are cast, and the
// host before anything is asked, so an unknown host gives -3 for the analysis form as well. The
// helper loop is the last resort, and the paths before it return without setting *feed.
void RemoteCmdQuery::execute(RemoteCmdRequest &req, const RemoteJobSettings &s, RemoteCmdAnswer &a,
                             std::shared_ptr<RemoteAnswerFeed> *feed) {
    const int code = req.remote.query_command;
    const std::string cluster = req.remote.remote_cluster.data();
    const std::string route = remoteRouteText(req.remote).data();
    if (!RemoteQueryAnswer::served(code)) {
        dprintfx(D_ALWAYS,
                 "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig "
                 "cmd.\n",
                 route.c_str());
        answer_text(a, -9,
                    "RemoteCmd: 2539-851 An error occurred processing the remote command in this "
                    "cluster.\n");
        return;
    }
    QueryParms *q = static_cast<QueryParms *>(req.parms());
    // A named host is asked only for a job or multicluster query (its
    // schedd), and only
    // when it is a machine of this cluster: never a connection to a host
    // the request alone names.
    const bool named = code == MZ_CMD_QUERY_JOBS || code == MZ_CMD_QUERY_MCLUSTER;
    // For other codes a host in the request is ignored, and the empty target stands for the
    // central manager.
    std::string target = named ? req.remote.target_host.data() : "";
    if (!target.empty()) {
        // A machine of this cluster's configuration (its machine stanza),
        // under the name the configuration gives it.
        MzConfig *config = MzConfig::current();
        RefHolder<ConfigStanza> m = RefHolder<ConfigStanza>::adopt(
            config ? config->get_stanza(target.c_str(), STANZA_MACHINE) : nullptr, sig);
        // With no current configuration the holder is empty too, so a named host is then refused
        // as unknown.
        if (!m) {
            std::string text = format(
                code == MZ_CMD_QUERY_JOBS
                    ? "%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be "
                      "found in cluster %s.\n"
                    : "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not "
                      "be found in cluster %s.\n",
                route, target, cluster);
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text.c_str());
            answer_text(a, -3, text);
            return;
        }
        target = m->name().data();
        m.release();
    }
    const std::string self = req.remote.serving_schedd.data();
    // target now has its configured name. Comparing up to the first dot lets b1.example match b1;
    // a name without a dot is compared whole.
    if (code == MZ_CMD_QUERY_MCLUSTER &&
        (target.empty() || target == self ||
         target.substr(0, target.find('.')) == self.substr(0, self.find('.')))) {
        // This schedd's own view, answered here (a query of this schedd
        // through a helper would wait for the handler that waits for it).
        datum block = {nullptr, 0};
        {
            // The stream has a scope of its own so that it is destroyed before block is read. The
            // buffer is copied into the payload and then freed here.
            MzStream out(&block, 0);
            QueryMClusterCmdInboundTransaction::queryMClusterCommand(out, MzStream::OWN_VERSION);
        }
        a.rc = 0;
        a.command = -1;
        a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
        a.messages.clear();
        if (block.dptr) a.payload.assign(block.dptr, size_t(block.dsize));
        free(block.dptr);
        return;
    }
    if (code == MZ_CMD_QUERY_JOBS && (q->flags & RemoteQueryAnswer::ANALYSIS)) {
        analysis(req, s, route, a);
        return;
    }
    dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Sending query %d to the %s.\n",
             route.c_str(), code, target.empty() ? "CM" : target.c_str());

    const std::string hex = RemoteCmdOrder::encode(*q);
    std::string program = std::string(s.exits.binDir.data()) + "/mzremotequery";
    std::string code_text = std::to_string(code);
    // The arguments are positional: query code, target, encoded parameters. An empty target is
    // still passed as an empty string, so the encoding keeps its place. The pointers refer to the
    // strings above, which must stay unchanged through all attempts.
    std::vector<char *> argv = {&program[0], &code_text[0], const_cast<char *>(target.c_str()),
                                const_cast<char *>(hex.c_str()), nullptr};
    const bool jobs = code == MZ_CMD_QUERY_JOBS;
    const int attempts = attemptsOf(code);
    // Messages of failed attempts, in order. They accompany a later success as well as the final
    // failure.
    std::vector<std::string> gathered;
    // Set when an attempt ended with a word other than "no-connection". For a job query it makes
    // the give-up result -5 instead of -9.
    bool reached = false;
    // A job or machine answer for a request that takes parts goes on while
    // the helper writes it; its sender is queued once a part is whole.
    std::shared_ptr<RemoteAnswerFeed> fed;
    // Lives across attempts: the sender is queued at most once per query, even if a later attempt
    // fills the same feed again after a take-back.
    bool queued = false;
    if (feed != nullptr && req.answer_form == RemoteCmdRequest::IN_PARTS &&
        (code == MZ_CMD_QUERY_JOBS || code == MZ_CMD_QUERY_MACHINES))
        fed = std::make_shared<RemoteAnswerFeed>(req.remote.request_id, 0, jobs ? code : -1,
                                                 size_t(RemoteCmdAnswer::PART));
    // When the parameters could not be encoded the helper is not run at all, and control falls
    // through to the give-up answer.
    for (int n = 0; n < attempts && !hex.empty(); n++) {
        std::unique_ptr<Output> output;
        ClusterExits::OutputSink sink;
        if (fed) {
            // Each attempt gets a fresh Output, because the first line, the held bytes and the
            // overflow mark belong to one run; only the feed carries over.
            output = std::make_unique<Output>(*fed, MAX_ANSWER_BYTES);
            sink = [&](const char *bytes, size_t len) {
                // take must come first in this test: once the sender is queued, later chunks still
                // have to reach the feed, and only the queueing is skipped. Setting *feed tells
                // the caller that a will be the final record of a feed.
                if (!output->take(bytes, len) || queued) return;
                queued = true;
                *feed = fed;
                RemoteReturnOutboundTransaction::send(req, fed);
            };
        }
        ClusterExits::Run r = ClusterExits::runChild(req.parms()->user_name.data(), program.c_str(),
                                                     argv.data(), s.exits.timeoutSeconds, false,
                                                     MAX_ANSWER_BYTES, fed ? &sink : nullptr);
        const bool ran = r.started == 0 && !r.timedOut;
        Attempt at;
        if (ran) at = output ? output->finish() : parse(std::move(r.bytes));
        // takeBack is called only after a failed attempt. If it succeeds the loop may ask again
        // with the same feed; if not, a second answer would follow the parts already sent, so the
        // query ends here.
        if (fed && (!ran || at.word != "answered") && !fed->takeBack()) {
            // Part of the answer went: the command is told, the query is
            // not asked again.
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: the answer of request %d failed after parts of it went (%s).\n",
                     route.c_str(), req.remote.request_id, ran ? at.word.c_str() : "not run");
            answer_text(a, -2, remoteAnswerCutText(cluster));
            a.data_kind = RemoteCmdAnswer::MESSAGES;
            a.command = jobs ? code : -1;
            return;
        }
        // A helper that did not start or timed out uses up an attempt, but adds no message and
        // does not count as having reached a daemon.
        if (!ran) {
            dprintfx(D_ALWAYS, "(MUSTER) %s could not be run as %s%s.\n", program.c_str(),
                     req.parms()->user_name.data(), r.timedOut ? " (time-out)" : "");
            continue;
        }
        if (at.word == "answered") {
            a.rc = 0;
            a.command = jobs ? code : -1;
            a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
            // Not yet queued: what the feed holds is the whole answer.
            if (fed && !queued) at.payload = fed->takeAll() + at.payload;
            a.payload.swap(at.payload);
            a.messages.clear();
            for (const std::string &m : gathered) a.messages.insert(string(m.c_str()));
            return;
        }
        // This comes before the message is made, so a word that attemptMessage does not know also
        // counts as reached.
        if (at.word != "no-connection") reached = true;
        std::string m = attemptMessage(at, code, route);
        if (endsAtOnce(at)) {
            // The schedd refused: answered at once, with an empty list.
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, m.c_str());
            gathered.push_back(m);
            // The answer is still marked as a query answer, so its payload has to be a well-formed
            // list; an empty one is written instead of leaving the payload blank.
            std::vector<Element *> none;
            datum block = {nullptr, 0};
            {
                MzStream out(&block, 0);
                MzQueryMClusters::writeAnswer(out, none, string(""));
            }
            a.rc = -5;
            a.command = -1;
            a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
            a.payload.clear();
            if (block.dptr) a.payload.assign(block.dptr, size_t(block.dsize));
            free(block.dptr);
            a.messages.clear();
            for (const std::string &g : gathered) a.messages.insert(string(g.c_str()));
            return;
        }
        if (m.empty()) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s as %s: %s (%s).\n", route.c_str(), program.c_str(),
                     req.parms()->user_name.data(), at.word.c_str(), r.err.data());
            continue;
        }
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, m.c_str());
        // The job query's texts go to the log only.
        if (!jobs) gathered.push_back(m);
    }
    std::string text = string::format(
                           "%s: 2539-858 The remote Schedd tried to send the remote request to "
                           "the %s %d times. Giving up.\n",
                           route.c_str(), jobs ? "Schedd or CM" : peer_word(code), attempts)
                           .data();
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text.c_str());
    gathered.push_back(text);
    // For a job query the list holds just the give-up text, because the texts of its attempts were
    // not gathered.
    a.messages.clear();
    for (const std::string &m : gathered) a.messages.insert(string(m.c_str()));
    // A give-up is never a success, whatever the attempts reached.
    a.rc = jobs && reached ? -5 : -9;
}
