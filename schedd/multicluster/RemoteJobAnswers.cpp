/*
 * Remembers where each job sent to another cluster went and which command waits for it, so that
 * answers coming back can be checked and passed on. expect makes the entry, handOver marks it, and
 * relay or claimLast uses up its one last answer; movedTo, awaitingMoveOutcome and passMoveOutcome
 * deal with jobs that left by a move. The entries live in a map under _lock, are loaded from the
 * spool on first use and are stored again when they change. Own move records bypass the map and go
 * straight to the spool.
 */
#include "schedd/multicluster/RemoteJobAnswers.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "coremz/api/CmdReturnData.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolDb.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/RemoteJobEnd.h"
#include "schedd/multicluster/RemoteJobMove.h"
#include "schedd/multicluster/RemoteJobSettings.h"

namespace {

// Wall-clock seconds: a record outlives a restart of the schedd.
long long now_seconds() { return static_cast<long long>(::time(nullptr)); }

// The records in the spool ("remote_job_answers.dir" / ".pag"): one per
// job sent ("job " and its id) and one per job this schedd's own move
// order moves ("own " and its id; the value says whether the move made the
// job's cluster information). Each change is synced before the
// schedd goes on: the job leaves, or its move is ordered, only after its
// record is on the disk. The lock is taken last (under the answers' own).
std::mutex store_lock;
// Neither prefix begins with the other, so store_records can pick out one kind of record from the
// shared files.
const char *const JOB_KEY = "job ";
const char *const OWN_KEY = "own ";
// The value of an own move whose cluster information the move made ("1"
// for one whose job had its own), followed by OWN_FORWARDED once a local
// outbound schedd took the job to send on (a value without it, as stored
// before the mark, reads as not forwarded).
const char *const OWN_MADE = "made";
const char *const OWN_FORWARDED = " forwarded";
// Form 2 adds the hand-over mark; a form 1 record reads as not handed over.
enum { RECORD_FORM = 2 };

// Empty when no spool directory is configured, which callers take as having no store.
string store_base() {
    string spool = RemoteJobSettings::current().staging.spoolDir;
    return spool.empty() ? string() : spool + "/remote_job_answers";
}

// Stores (value non-null) or removes key; false when the spool cannot be
// written (logged).
bool store_change(const string &key, const std::string *value) {
    const string base = store_base();
    // Without a spool directory nothing is stored, yet this counts as success, so the entries then
    // live in memory alone.
    if (base.empty()) return true;
    std::lock_guard<std::mutex> hold(store_lock);
    SpoolDb db;
    int rc = db.open(base, O_RDWR | O_CREAT, 0600);
    if (rc == 0) {
        rc = value ? db.store(key, SpoolDb::Bytes(value->begin(), value->end())) : db.remove(key);
        // A record that was not there is nothing to remove.
        if (!value && rc != 0) rc = 0;
        // The change counts as made once sync succeeds; after a failed store or sync the database
        // is abandoned instead of closed.
        if (rc == 0) rc = db.sync();
        if (rc == 0)
            db.close();
        else
            db.abandon();
    }
    if (rc != 0)
        dprintfx(D_ALWAYS, "(MUSTER) The record \"%s\" cannot be written to %s (errno %d).\n",
                 key.data(), base.data(), rc);
    return rc == 0;
}

// Every record whose key starts with prefix: its id (the rest of the key)
// and its value.
std::vector<std::pair<std::string, std::string>> store_records(const char *prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    const string base = store_base();
    if (base.empty()) return out;
    std::lock_guard<std::mutex> hold(store_lock);
    SpoolDb db;
    // A spool that cannot be opened gives the same empty result as one without records.
    if (db.open(base, O_RDWR | O_CREAT, 0600) != 0) return out;
    std::vector<string> keys;
    db.keys(keys);
    const size_t n = strlen(prefix);
    for (const string &k : keys) {
        // A key must be longer than the prefix, so a bare "job " without an id is passed over. For
        // "job h.1" the prefix has 4 characters and the id returned is "h.1".
        if (size_t(k.length()) <= n || strncmp(k.data(), prefix, n) != 0) continue;
        SpoolDb::Bytes v;
        if (db.fetch(k, v) != 0) continue;
        out.emplace_back(std::string(k.data() + n), std::string(v.begin(), v.end()));
    }
    db.close();
    return out;
}

}  // namespace

// Guards _entries and _loaded. It is not recursive, so a method that holds it must use the _locked
// helpers and not call a public method that takes it again.
std::mutex RemoteJobAnswers::_lock;
std::map<std::string, RemoteJobAnswers::Entry> RemoteJobAnswers::_entries;
bool RemoteJobAnswers::_loaded = false;

// Flattens an entry into the bytes kept in the spool. The order of the fields is the format:
// decode reads them in the same order, so a new field belongs at the end, with a higher form
// number.
std::string RemoteJobAnswers::encode(const Entry &e) {
    datum block{nullptr, 0};
    {
        // The inner scope ends the stream before its block is copied and freed below.
        MzStream s(&block, 0);
        int form = RECORD_FORM, port = e.sent_port, command = e.waiting.command;
        int answered = e.answered ? 1 : 0, handed = e.handed ? 1 : 0;
        int64_t since = e.since;
        string cluster(e.cluster.c_str()), host(e.sent_host.c_str()), schedd(e.schedd_host.c_str());
        // Routing needs objects it can modify, while e is const, hence the copies of its fields.
        RemoteCmdParms where = e.waiting.where;
        s.route(form) && s.route(cluster) && s.route(host) && s.route(port) && s.route(command) &&
            where.route(s) && s.route(schedd) && s.route(answered) && s.route(since) &&
            s.route(handed) && s.endofrecord(TRUE);
    }
    std::string out(block.dptr ? block.dptr : "", block.dptr ? size_t(block.dsize) : 0);
    free(block.dptr);
    return out;
}

// Fills e after every field has been read, so a false return leaves e as it was. Forms other than
// 1 and RECORD_FORM are refused.
bool RemoteJobAnswers::decode(const std::string &bytes, Entry &e) {
    datum block{const_cast<char *>(bytes.data()), int(bytes.size())};
    MzStream s(&block, 1);
    int form = 0, port = 0, command = 0, answered = 0, handed = 0;
    int64_t since = 0;
    string cluster, host, schedd;
    RemoteCmdParms where;
    if (!(s.route(form) && (form == 1 || form == RECORD_FORM) && s.route(cluster) &&
          s.route(host) && s.route(port) && s.route(command) && where.route(s) && s.route(schedd) &&
          s.route(answered) && s.route(since)))
        return false;
    // A form 1 record ends before this field, and handed keeps its initial 0.
    if (form >= 2 && !s.route(handed)) return false;
    e.cluster = cluster.data();
    e.sent_host = host.data();
    e.sent_port = port;
    e.waiting.where = where;
    e.waiting.command = command;
    e.schedd_host = schedd.data();
    e.answered = answered != 0;
    e.handed = handed != 0;
    e.since = since;
    return true;
}

// Fills the map from the spool once; the caller holds _lock. Each method that looks at _entries
// calls this first, so that a job sent before a restart is still known.
void RemoteJobAnswers::load_locked() {
    if (_loaded) return;
    _loaded = true;
    const long long now = now_seconds();
    for (const auto &r : store_records(JOB_KEY)) {
        Entry e;
        // Records that cannot be decoded or have outlived FORGET_AFTER_SECONDS are also deleted
        // from the spool, so they do not come back at the next load.
        if (!decode(r.second, e) || now - e.since > FORGET_AFTER_SECONDS) {
            store_change(string(JOB_KEY) + r.first.c_str(), nullptr);
            continue;
        }
        _entries.emplace(r.first, e);
    }
    if (!_entries.empty())
        dprintfx(D_MUSTER, "(MUSTER) %zu records of jobs sent to other clusters are kept.\n",
                 _entries.size());
}

// Gives one of four values: "1", "made", "1 forwarded" or "made forwarded". ownMoveOf takes them
// apart again, so the two must change together.
std::string RemoteJobAnswers::ownMoveValue(bool made, bool forwarded) {
    return std::string(made ? OWN_MADE : "1") + (forwarded ? OWN_FORWARDED : "");
}

RemoteJobAnswers::OwnMove RemoteJobAnswers::ownMoveOf(const std::string &id,
                                                      const std::string &value) {
    OwnMove m;
    m.id = id;
    std::string v = value;
    const size_t mark = strlen(OWN_FORWARDED);
    // The mark is looked for at the end and cut off before the rest is compared. "made forwarded"
    // has 14 characters and the mark 10, which leaves "made": both flags are set. A plain "1"
    // leaves both false.
    if (v.size() >= mark && v.compare(v.size() - mark, mark, OWN_FORWARDED) == 0) {
        m.forwarded = true;
        v.resize(v.size() - mark);
    }
    m.made = v == OWN_MADE;
    return m;
}

// Reads the spool at each call; neither _lock nor the map is involved.
std::vector<RemoteJobAnswers::OwnMove> RemoteJobAnswers::storedOwnMoves() {
    std::vector<OwnMove> moves;
    for (const auto &r : store_records(OWN_KEY)) moves.push_back(ownMoveOf(r.first, r.second));
    return moves;
}

// With on false the record is removed, and made and forwarded have no effect.
bool RemoteJobAnswers::storeOwnMove(const string &id, bool on, bool made, bool forwarded) {
    const std::string value = ownMoveValue(made, forwarded);
    return store_change(string(OWN_KEY) + id, on ? &value : nullptr);
}

// Stores the entry, or removes its record when e is null. The caller holds _lock, which keeps the
// map and the spool in step between threads.
void RemoteJobAnswers::store_locked(const std::string &id, const Entry *e) {
    const std::string v = e ? encode(*e) : std::string();
    store_change(string(JOB_KEY) + id.c_str(), e ? &v : nullptr);
}

// Records a job about to be sent, replacing what was known under the same id. Entries past their
// age are swept out here first, so a long-running schedd does not gather them without end.
void RemoteJobAnswers::expect(const string &id, const std::string &cluster, const string &sentHost,
                              int sentPort, const RemoteJobCommand &waiting,
                              const string &scheddHost, bool retry) {
    const long long now = now_seconds();
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (now - it->second.since <= FORGET_AFTER_SECONDS) {
            ++it;
            continue;
        }
        // The record goes first because its key is taken from the map node that erase destroys.
        store_locked(it->first, nullptr);
        it = _entries.erase(it);
    }
    Entry &e = _entries[id.data()];
    // Another attempt of the same sending keeps what was said already; a
    // job that leaves anew (moved again after a move that failed) is owed
    // its own last answer.
    const bool answered = retry && e.since != 0 && e.answered;
    e.cluster = cluster;
    e.sent_host = sentHost.data();
    e.sent_port = sentPort;
    e.waiting = waiting;
    e.schedd_host = scheddHost.data();
    e.answered = answered;
    // Cleared for a retry as well, so handOver has to be called again after each expect.
    e.handed = false;
    e.since = now;
    store_locked(id.data(), &e);
}

void RemoteJobAnswers::handOver(const string &id) {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    auto it = _entries.find(id.data());
    // An unknown job is ignored, and a repeated call returns early to spare a write to the spool.
    if (it == _entries.end() || it->second.handed) return;
    it->second.handed = true;
    store_locked(it->first, &it->second);
}

bool RemoteJobAnswers::handedOver(const string &id) {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    auto it = _entries.find(id.data());
    return it != _entries.end() && it->second.handed;
}

// Tells which schedd host a job left from when it was moved to that cluster. scheddHost is set
// only on true. An entry whose last answer was given still matches, so claimLast does not stop a
// later lookup.
bool RemoteJobAnswers::movedTo(const string &id, const std::string &cluster,
                               std::string &scheddHost) {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    auto it = _entries.find(id.data());
    if (it == _entries.end() || it->second.cluster != cluster ||
        it->second.waiting.command != MZ_CMD_MOVE_JOB || it->second.schedd_host.empty())
        return false;
    scheddHost = it->second.schedd_host;
    return true;
}

// True from handOver until the last answer is claimed, by claimLast or by a final answer in relay,
// provided cluster and schedd host match the entry. A job sent by another command than a move does
// not match.
bool RemoteJobAnswers::awaitingMoveOutcome(const string &id, const std::string &cluster,
                                           const std::string &scheddHost) {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    auto it = _entries.find(id.data());
    return it != _entries.end() && it->second.cluster == cluster &&
           it->second.waiting.command == MZ_CMD_MOVE_JOB && it->second.schedd_host == scheddHost &&
           it->second.handed && !it->second.answered;
}

// The first caller gets true and later ones false, since test and mark happen under one lock. A
// job without an entry gives true each time, as there is no earlier answer to protect.
bool RemoteJobAnswers::claimLast(const string &id) {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    auto it = _entries.find(id.data());
    if (it == _entries.end()) return true;
    if (it->second.answered) return false;
    it->second.answered = true;
    store_locked(it->first, &it->second);
    return true;
}

// Checks an answer against the entry of its job and passes it to the waiting command. Intermediate
// answers leave the entry unchanged, so several can pass before the final one; after that, further
// answers are dropped. True means the answer was accepted, not that it reached the command.
bool RemoteJobAnswers::relay(const RemoteCmdAnswer &a, const std::string &cluster,
                             bool fromSchedd) {
    const bool last = a.final_flag != 0;
    RemoteJobCommand waiting;
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> hold(_lock);
        load_locked();
        auto it = _entries.find(a.job_id.data());
        // The order matters: the tests after the lookup check use the entry, which exists only if
        // the job was found.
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
            // Copied so that the sending below can run without _lock and does not hold up other
            // threads.
            waiting = it->second.waiting;
            if (last) {
                // Marked before the answer is sent, so a second final answer arriving meanwhile is
                // already refused.
                it->second.answered = true;
                store_locked(it->first, &it->second);
            }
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
    // The pieces are joined without a separator, so line ends have to come with the messages.
    for (int i = 0; i < a.messages.size(); i++) joined += a.messages[i].data();
    const string text(joined.c_str());
    dprintfx(D_MUSTER, "(MUSTER) RemoteReturnCmd: %s return data for job %s, rc %d, passed on.\n",
             last ? "final" : "intermediate", a.job_id.data(), a.rc);
    if (waiting.command == MZ_CMD_MOVE_JOB) {
        // Without a host and a port there is nowhere to send the data, and the answer is passed
        // over silently.
        if (!waiting.where.orig_host.empty() && waiting.where.socket_port > 0)
            mz_send_cmd_return_data(waiting.where, 1, last ? 1 : 0, MZ_CMD_MOVE_JOB, a.rc, text);
    } else {
        waiting.tell(last ? 1 : 0, a.rc, text);
    }
    return true;
}

// Sends the final outcome of a move on to the schedd the job left from. Other commands and
// intermediate answers return false without a log line, and the caller can treat them as not meant
// for this path.
bool RemoteJobAnswers::passMoveOutcome(const RemoteCmdAnswer &a, const std::string &cluster,
                                       bool fromSchedd) {
    static const char *sig = "virtual void RemoteReturnInboundTransaction::do_command()";
    if (a.command != MZ_CMD_MOVE_JOB || a.final_flag != 1) return false;
    std::string held;
    // movedTo takes _lock itself and releases it before the send below. It runs only for a sender
    // that is a schedd host, and fills held when it succeeds.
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

// Entries past their age still count until the next expect sweeps them out.
size_t RemoteJobAnswers::size() {
    std::lock_guard<std::mutex> hold(_lock);
    load_locked();
    return _entries.size();
}

// Empties the memory alone. The records in the spool stay, and with _loaded reset the next call
// reads them again, much as after a restart.
void RemoteJobAnswers::clear() {
    std::lock_guard<std::mutex> hold(_lock);
    _entries.clear();
    _loaded = false;
}
