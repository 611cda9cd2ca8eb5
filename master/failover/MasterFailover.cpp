/*
 * Carries the messages of central-manager failover between masters and keeps the record file that
 * holds a central manager's name. For an inbound command, commandFilter chooses by sender whether
 * to refuse it, validateFailure logs the refusal, and do_command reads any payload and passes the
 * event to the role's decisions. Outbound transactions write their payload, end the record and
 * leave 1 or 0 in _result, while reInit decides whether a failed send is tried again. Those that
 * need the master reach it through a MasterLink, because a queued transaction may outlive it.
 */
#include "master/failover/MasterFailover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/failover/CmRoleService.h"
#include "master/settings/MasterContext.h"
#include "master/settings/MasterPeer.h"
#include "master/supervision/MasterLifecycle.h"

namespace mp = master_peer;

namespace {

// The configured name of the machine the peer is on: a central manager of
// the list first, then a machine stanza; empty when it is on none.
std::string configured_name(const MzStream &s) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return std::string();
    // A machine that is in the list and also has a stanza is returned in the list's spelling, and
    // the first match wins.
    for (const std::string &cm : mp::words(c->param_string("CENTRAL_MANAGERS").data()))
        if (mp::isHost(s, cm.c_str())) return cm;
    StanzaSet machines = c->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); i++)
        if (!machines[i]->is_default() && mp::isHost(s, machines[i]->name().data()))
            return machines[i]->name().data();
    return std::string();
}

// The events without payload from another master (68, 69, 70): the line
// logged with the sender, and what the role does with the event.
struct BareEvent {
    int code;
    // Used as a printf format with the sender as its one argument, so each text needs exactly one
    // %s.
    const char *received;
    // A plain function pointer, so the lambdas in the table cannot capture; it is called with the
    // role's lock held.
    void (*apply)(CmFailover &role, const std::string &sender, time_t now);
};

// A new row is not enough to accept a new event: its code also needs a case in commandFilter,
// whose default refuses it, and a place in registerFailoverCommands.
const BareEvent bare_events[] = {
    {MZ_CMD_CM_HEARTBEAT,
     "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
     [](CmFailover &r, const std::string &sender, time_t now) { r.heartbeat(sender, now); }},
    {MZ_CMD_CM_REQUEST, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
     [](CmFailover &r, const std::string &sender, time_t) { r.request(sender); }},
    {MZ_CMD_CM_RETIRING, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
     [](CmFailover &r, const std::string &sender, time_t now) { r.retiring(sender, now); }},
};

}  // namespace

// ------------------------------------------------------------ record file

int write_cm_rec(const std::string &dir, const std::string &name) {
    // An empty directory would otherwise turn the path into a file at the root of the file system.
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string path = dir + "/" + CM_RECORD_NAME;
    // The temporary file lies in the record's own directory, because rename works only within one
    // file system.
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, terminated buffer; afterwards buf
    // holds the real name that rename and unlink use.
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    // mkstemp makes a new file (O_EXCL): a link planted under the name is
    // never followed.
    int fd = mkstemp(buf.data());
    if (fd < 0) return -1;
    // mkstemp creates the file readable by its owner only, so the mode is widened here. A short
    // write counts as a failure: for "cm2" exactly 3 bytes must go out, with no newline. The fsync
    // comes before the rename so that a crash does not leave the final name on a file whose
    // content never reached the disk.
    bool ok = fchmod(fd, 0644) == 0 &&
              write(fd, name.data(), name.size()) == ssize_t(name.size()) && fsync(fd) == 0;
    // Saved at once because close and unlink may overwrite errno; the value matters only when ok
    // is false.
    int e = errno;
    // A failing close is reported only when the earlier steps succeeded, so the caller sees the
    // first error.
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // Readers find either the whole old name or the whole new one, as rename replaces the file in
    // one step.
    if (ok && rename(buf.data(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(buf.data());
        errno = e;
        return -1;
    }
    return 0;
}

void remove_cm_rec(const std::string &dir) {
    if (dir.empty()) return;
    std::string path = dir + "/" + CM_RECORD_NAME;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Cannot remove %s: %s\n", path.c_str(), strerror(errno));
}

// ------------------------------------------------------------ timer

CMRTimer::~CMRTimer() { stop(); }

// _role needs no null check: the timer is a member of the CmRoleService that passes itself in.
void CMRTimer::IntervalAction() { _role->timerAction(); }

// ------------------------------------------------------------ outbound

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const std::string &cm, MasterLink master)
    : OutboundTransAction(MZ_CMD_CM_NOTIFY, MZ_SOCKET_STREAM),
      _cm(cm.c_str()),
      _master(std::move(master)) {}

void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyStreamCommandOut::do_command() {
    // route fills its argument when decoding, so it gets a copy and _cm stays as it was for a
    // retry.
    string name = _cm;
    if (!_stream->route(name)) {
        dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        _result = 0;
        return;
    }
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

int CMnotifyStreamCommandOut::reInit(int retryCount) {
    _retry_count = retryCount;
    bool shutting_down = false;
    // with() returns false when the master is gone; the answer comes back through the captured
    // flag, as the return value tells only whether the master was there.
    if (!_master.with(
            [&](MasterContext &m) { shutting_down = m.lifecycleService().shuttingDown(); })) {
        dprintfx(D_ALWAYS, "%s: The master is gone, transaction will not be retried.\n",
                 __PRETTY_FUNCTION__);
        return 0;
    }
    if (shutting_down) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 __PRETTY_FUNCTION__);
        return 0;
    }
    // _retries starts at 1: the first failure returns 1 and leaves 0, the second returns 0 and
    // ends the transaction.
    return _retries-- > 0 ? 1 : 0;
}

CMBareCommandOut::CMBareCommandOut(int code, SocketType type, const std::string &host,
                                   MasterLink master)
    : OutboundTransAction(code, type), _host(host), _master(std::move(master)) {}

void CMBareCommandOut::do_command() {
    if (command() == MZ_CMD_CM_HEARTBEAT)
        dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", _host.c_str());
    // The empty record is the whole message; the command code carries the meaning.
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

int CMBareCommandOut::reInit(int retryCount) {
    _retry_count = retryCount;
    // A request is dropped after one failure, a heartbeat changes its socket type, and a retiring
    // notice falls through to the base class's policy.
    if (command() == MZ_CMD_CM_REQUEST) return 0;
    if (command() == MZ_CMD_CM_HEARTBEAT) {
        // Once more as a stream transaction, and no further.
        if (_socket_type == MZ_SOCKET_DGRAM && !_master.with([this](MasterContext &m) {
                // The replacement is a stream transaction, so its own reInit fails the datagram
                // test and returns 0: one heartbeat makes at most two attempts.
                m.cmRole().queueMasterOf(
                    _host,
                    new CMBareCommandOut(MZ_CMD_CM_HEARTBEAT, MZ_SOCKET_STREAM, _host, _master));
            }))
            dprintfx(D_ALWAYS, "The heartbeat to %s is not sent again: the master is gone.\n",
                     _host.c_str());
        return 0;
    }
    return OutboundTransAction::reInit(retryCount);
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    // The two integers carry no labels, so their order, startd before schedd, is part of the
    // protocol.
    int startd = _startd, schedd = _schedd;
    if (!_stream->route(startd)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        _result = 0;
        return;
    }
    if (!_stream->route(schedd)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        _result = 0;
        return;
    }
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

// ------------------------------------------------------------ inbound

int CMInboundTransAction::commandFilter() {
    MzConfig *c = MzNetProcess::theConfig;
    const MzStream &s = *_stream;
    // Each case sets _refusal anew: null accepts the command, and a text makes the method return 1
    // and is kept for validateFailure to log.
    switch (command()) {
        case MZ_CMD_CM_TIMEOUT:
            _refusal =
                mp::isLocalDaemon(s) ? nullptr : "it is accepted only from this machine's daemons";
            break;
        case MZ_CMD_CM_NOTIFY:
            // This machine's daemons are admitted as well because the local negotiator announces
            // its start with a notice without a name, which do_command handles apart.
            _refusal = mp::isCentralManagerDaemon(s, c) || mp::isLocalDaemon(s)
                           ? nullptr
                           : "it is accepted only from the daemons of a central-manager machine "
                             "or of this machine";
            break;
        case MZ_CMD_CM_HEARTBEAT:
        case MZ_CMD_CM_RETIRING:
            _refusal = mp::isCentralManagerDaemon(s, c)
                           ? nullptr
                           : "it is accepted only from the daemons of a central-manager machine";
            break;
        case MZ_CMD_CM_REQUEST:
            _refusal = mp::isClusterDaemon(s, c)
                           ? nullptr
                           : "it is accepted only from the daemons of the cluster's machines";
            break;
        default:
            _refusal = "unknown";
    }
    return _refusal ? 1 : 0;
}

int CMInboundTransAction::validateFailure() {
    // The daemon test counts "refused" and "Command 68 from user root on " in this line, so a
    // change of wording must be made there too.
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Command %d from user %s on %s refused: %s.\n",
             dprintf_command(), command(),
             _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             _peer ? _peer->name().data() : "(unknown)", _refusal ? _refusal : "");
    _result = 0;
    return 1;
}

void CMInboundTransAction::do_command() {
    MasterContext *m = MasterContext::of(driverArgument());
    MzStream &s = *_stream;
    // The stream must be set to decode before any route call below, since route works in both
    // directions.
    s.decode();
    std::string sender = configured_name(s);
    if (sender.empty()) sender = _peer ? _peer->name().data() : "";
    time_t now = time(nullptr);
    // Success is assumed from the start: a missing role or an unlisted name still ends with 1, and
    // only an unreadable or missing name sets 0.
    _result = 1;
    switch (command()) {
        case MZ_CMD_CM_TIMEOUT: {
            dprintfx(D_FULLDEBUG,
                     "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
                     sender.c_str());
            string name;
            if (!s.route(name)) {
                dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
                _result = 0;
                return;
            }
            dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
                     name.data());
            if (!m || !m->cmRole().role) return;
            // Held until the return; if timeout makes the role switch managers, the queues move
            // when l is destroyed.
            CmRoleHold l(m->cmRole());
            m->cmRole().role->timeout(name.data());
            return;
        }
        case MZ_CMD_CM_NOTIFY: {
            dprintfx(D_FULLDEBUG,
                     "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
                     sender.c_str());
            string name;
            // A failed read and an empty name are treated alike; the sender then decides whether
            // it means a local start or an error.
            bool named = s.route(name) && !name.empty();
            if (!m || !m->cmRole().role) return;
            if (!named && mp::isLocalDaemon(s)) {
                dprintfx(D_FULLDEBUG,
                         "CMnotifyCommandIn::do_command: Notification received from local CM. "
                         "Forwarding notifications to the cluster.\n");
                m->cmRole().localNegotiatorStarted();
                return;
            }
            if (!named) {
                dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
                _result = 0;
                return;
            }
            dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", name.data());
            // Only a machine of the list can be announced.
            CmRoleHold l(m->cmRole());
            // The check and the notify below share one hold of the lock, so no other holder can
            // change the role between them.
            if (!m->cmRole().role->isListed(name.data())) {
                dprintfx(D_ALWAYS | D_SECURITY,
                         "CM_NOTIFY: %s is not a central manager of the configuration; "
                         "ignored.\n",
                         name.data());
                return;
            }
            m->cmRole().role->notify(name.data(), now);
            return;
        }
        default:
            // The bare events: logged, then the role's under its lock.
            for (const BareEvent &e : bare_events) {
                // The codes in the table differ, so at most one row is applied.
                if (e.code != command()) continue;
                dprintfx(D_FULLDEBUG, e.received, sender.c_str());
                if (!m || !m->cmRole().role) return;
                CmRoleHold l(m->cmRole());
                e.apply(*m->cmRole().role, sender, now);
            }
            return;
    }
}

void registerFailoverCommands(CommandTable *table) {
    if (!table) return;
    // All five codes run the same class, which tells them apart by command().
    for (int code : {MZ_CMD_CM_TIMEOUT, MZ_CMD_CM_NOTIFY, MZ_CMD_CM_HEARTBEAT, MZ_CMD_CM_REQUEST,
                     MZ_CMD_CM_RETIRING})
        table->registerCommand(code, &CommandDriver<CMInboundTransAction>::run);
}
