#include "schedd/multicluster/RemoteJobAnswers.h"

#include <chrono>
#include <iterator>

#include "coremz/api/CmdReturnData.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "schedd/multicluster/RemoteJobEnd.h"

namespace {

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::mutex RemoteJobAnswers::_lock;
std::map<std::string, RemoteJobAnswers::Entry> RemoteJobAnswers::_entries;

void RemoteJobAnswers::expect(const string &id, const std::string &cluster, const string &sentHost,
                              int sentPort, const RemoteJobCommand &waiting,
                              const string &scheddHost) {
    const long long now = now_seconds();
    std::lock_guard<std::mutex> hold(_lock);
    for (auto it = _entries.begin(); it != _entries.end();)
        it = now - it->second.since > FORGET_AFTER_SECONDS ? _entries.erase(it) : std::next(it);
    Entry &e = _entries[id.data()];
    // Another attempt at the same job keeps what was said already.
    const bool answered = e.since != 0 && e.answered;
    e.cluster = cluster;
    e.sent_host = sentHost.data();
    e.sent_port = sentPort;
    e.waiting = waiting;
    e.schedd_host = scheddHost.data();
    e.answered = answered;
    e.since = now;
}

bool RemoteJobAnswers::movedTo(const string &id, const std::string &cluster,
                               std::string &scheddHost) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _entries.find(id.data());
    if (it == _entries.end() || it->second.cluster != cluster ||
        it->second.waiting.command != MZ_CMD_MOVE_JOB || it->second.schedd_host.empty())
        return false;
    scheddHost = it->second.schedd_host;
    return true;
}

bool RemoteJobAnswers::claimLast(const string &id) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _entries.find(id.data());
    if (it == _entries.end()) return true;
    if (it->second.answered) return false;
    it->second.answered = true;
    return true;
}

bool RemoteJobAnswers::relay(const RemoteCmdAnswer &a, const std::string &cluster,
                             bool fromSchedd) {
    const bool last = a.final_flag != 0;
    RemoteJobCommand waiting;
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto it = _entries.find(a.job_id.data());
        if (!fromSchedd)
            why = "it does not come from a schedd host of that cluster";
        else if (it == _entries.end())
            why = "no job of that id was sent from here";
        else if (it->second.cluster != cluster)
            why = "the job was sent to another cluster";
        else if (it->second.sent_host != a.dest_host.data() || it->second.sent_port != a.dest_port)
            why = "it names another command than the job did";
        else if (it->second.answered)
            why = "the job's last answer was given already";
        if (!why) {
            waiting = it->second.waiting;
            if (last) it->second.answered = true;
        }
    }
    if (why) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) RemoteReturnCmd: Return data for job %s from cluster %s is dropped: "
                 "%s.\n",
                 a.job_id.data(), cluster.c_str(), why);
        return false;
    }
    std::string joined;
    for (int i = 0; i < a.messages.size(); i++) joined += a.messages[i].data();
    const string text(joined.c_str());
    dprintfx(D_MUSTER, "(MUSTER) RemoteReturnCmd: %s return data for job %s, rc %d, passed on.\n",
             last ? "final" : "intermediate", a.job_id.data(), a.rc);
    if (waiting.command == MZ_CMD_MOVE_JOB) {
        if (!waiting.where.orig_host.empty() && waiting.where.socket_port > 0)
            mz_send_cmd_return_data(waiting.where, 1, last ? 1 : 0, MZ_CMD_MOVE_JOB, a.rc, text);
    } else {
        waiting.tell(last ? 1 : 0, a.rc, text);
    }
    return true;
}

bool RemoteJobAnswers::passMoveOutcome(const RemoteCmdAnswer &a, const std::string &cluster,
                                       bool fromSchedd) {
    static const char *sig = "virtual void RemoteReturnInboundTransaction::do_command()";
    if (a.command != MZ_CMD_MOVE_JOB || a.final_flag != 1) return false;
    std::string held;
    if (!fromSchedd || !movedTo(a.job_id, cluster, held)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: The outcome of the move of job %s from cluster %s is dropped: %s.\n",
                 sig, a.job_id.data(), cluster.c_str(),
                 fromSchedd ? "no job of that id was moved there from here"
                            : "it does not come from a schedd host of that cluster");
        return false;
    }
    // The schedd the job left from, as recorded here: the record names it
    // too, but it is the other cluster's word.
    if (held != a.previous_schedd.data())
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: The outcome of the move of job %s names schedd %s; it goes to %s, "
                 "which the job left from.\n",
                 sig, a.job_id.data(), a.previous_schedd.data(), held.c_str());
    return RemoveMovedJobOutboundTransaction::send(a.job_id, a.rc, string(cluster.c_str()),
                                                   string(held.c_str()), sig);
}

size_t RemoteJobAnswers::size() {
    std::lock_guard<std::mutex> hold(_lock);
    return _entries.size();
}

void RemoteJobAnswers::clear() {
    std::lock_guard<std::mutex> hold(_lock);
    _entries.clear();
}
