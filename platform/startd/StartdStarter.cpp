/*
 * Handles what starters send to the startd, and sends job steps to starters and statuses to
 * schedds. An inbound request first has its sender's pid found from the kernel by commandFilter,
 * which accepts only pids that the step table knows as starters. The inbound commands then work
 * from that stored pid and compare what the message claims with it. The outbound transactions hold
 * a reference on the job or status they carry from construction to destruction, and read an answer
 * after each record.
 */
#include "startd/StartdStarter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdSteps.h"

namespace {
const char *const status_label = "ScheddStatusOutboundTransaction";
const char *const job_label = "JobStepOutboundTransaction";
}  // namespace

// The kernel recorded this pid when the peer connected, so it does not depend on anything the peer
// writes. The address family is tested first because Linux can answer SO_PEERCRED on a TCP socket
// too, with pid 0, which callers would not see as a failure.
pid_t unix_peer_pid(MzStream &stream) {
    int fd = stream.get_fd();
    if (fd < 0) return -1;
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 ||
        a.ss_family != AF_UNIX)
        return -1;
    struct ucred cred;
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return -1;
    return cred.pid;
}

namespace {

// An endpoint as /proc/net/tcp6 prints it: four 32-bit words in the host's
// order, and the port. IPv4 endpoints are put in their IPv6-mapped form.
struct Endpoint {
    uint32_t word[4] = {0, 0, 0, 0};
    unsigned port = 0;
    bool operator==(const Endpoint &o) const {
        return port == o.port && memcmp(word, o.word, sizeof word) == 0;
    }
};

bool endpoint_of(const struct sockaddr_storage &a, Endpoint &e) {
    unsigned char bytes[16] = {0};
    if (a.ss_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&a);
        bytes[10] = bytes[11] = 0xff;
        memcpy(bytes + 12, &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&a);
        memcpy(bytes, &in6->sin6_addr, 16);
        e.port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    memcpy(e.word, bytes, 16);
    return true;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6).
bool parse_endpoint(const char *text, bool v6, Endpoint &e) {
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    size_t len = size_t(colon - text);
    // The exact length keeps the fixed eight-digit copies below inside the text; word[8] stays
    // zero and ends each piece for strtoul.
    if (len != (v6 ? 32u : 8u)) return false;
    char word[9] = {0};
    if (v6) {
        for (int i = 0; i < 4; i++) {
            memcpy(word, text + 8 * i, 8);
            e.word[i] = uint32_t(strtoul(word, nullptr, 16));
        }
    } else {
        memcpy(word, text, 8);
        // Reading the digits as a host word and copying it out restores the network bytes: on a
        // little-endian host "0100007F" becomes 7f 00 00 01. The port needs no swap, as it is
        // printed as a plain hex number: 1F90 is 8080.
        uint32_t v4 = uint32_t(strtoul(word, nullptr, 16));
        unsigned char bytes[16] = {0};
        bytes[10] = bytes[11] = 0xff;
        memcpy(bytes + 12, &v4, 4);
        memcpy(e.word, bytes, 16);
    }
    e.port = unsigned(strtoul(colon + 1, nullptr, 16));
    return true;
}

// The inode of this host's socket whose local end is local and whose peer
// is remote (0: none).
unsigned long socket_inode(const Endpoint &local, const Endpoint &remote) {
    // Both tables are searched because an IPv4 connection held by an IPv6 socket is listed only in
    // tcp6. A table that cannot be opened is passed over.
    for (int v6 = 0; v6 < 2; v6++) {
        FILE *f = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
        if (!f) continue;
        char line[512];
        unsigned long found = 0;
        if (!fgets(line, sizeof line, f)) line[0] = 0;  // the heading
        // An entry with inode 0, as a connection in TIME_WAIT has, leaves found at 0, so the scan
        // goes on.
        while (!found && fgets(line, sizeof line, f)) {
            char l[64], r[64];
            unsigned long inode = 0;
            // Suppressed fields are not counted, so 3 means that both endpoints and the inode were
            // read. The longest endpoint, 32 digits, a colon and 4 digits, is 37 characters and
            // fits the buffers.
            if (sscanf(line, " %*d: %63s %63s %*x %*s %*s %*s %*u %*d %lu", l, r, &inode) != 3)
                continue;
            Endpoint le, re;
            if (parse_endpoint(l, v6, le) && parse_endpoint(r, v6, re) && le == local &&
                re == remote)
                found = inode;
        }
        fclose(f);
        if (found) return found;
    }
    return 0;
}

// Each open descriptor of a process is a link in /proc, and one on a socket reads like
// "socket:[12345]". A process that has ended, or whose directory may not be read, counts as not
// holding the socket.
bool holds_socket(pid_t pid, unsigned long inode) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", int(pid));
    DIR *d = opendir(dir);
    if (!d) return false;
    char want[64];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    bool found = false;
    while (!found) {
        struct dirent *de = readdir(d);
        if (!de) break;
        if (de->d_name[0] == '.') continue;
        char path[320], target[64];
        snprintf(path, sizeof path, "%s/%s", dir, de->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        // A descriptor may be closed between readdir and readlink; it is skipped. readlink writes
        // no terminating zero, hence the spare byte and the line after this one.
        if (n <= 0) continue;
        target[n] = 0;
        found = strcmp(target, want) == 0;
    }
    closedir(d);
    return found;
}

}  // namespace

// Finds the process at the other end of a TCP connection in two steps: the peer's socket inode
// from the kernel's tables, then the first candidate with that inode among its descriptors. Only
// candidates are examined, so a holder outside the list gives -1, as does any failed lookup.
pid_t local_tcp_peer_pid(MzStream &stream, const std::vector<pid_t> &candidates) {
    int fd = stream.get_fd();
    if (fd < 0 || candidates.empty()) return -1;
    struct sockaddr_storage mine, theirs;
    socklen_t ml = sizeof mine, tl = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&mine), &ml) != 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&theirs), &tl) != 0)
        return -1;
    Endpoint here, there;
    if (!endpoint_of(mine, here) || !endpoint_of(theirs, there)) return -1;
    // The peer's socket is on this host exactly when this host's table has
    // it, with this connection's ends the other way round.
    unsigned long inode = socket_inode(there, here);
    // No entry means that the peer is on another host or that its socket is already gone.
    if (!inode) return -1;
    for (pid_t pid : candidates)
        if (pid > 0 && holds_socket(pid, inode)) return pid;
    return -1;
}

// The transactions here run without the process-wide control, so their network waits do not hold
// up threads that need it. Code in them that reads data guarded by that control has to take it, as
// the status encoding does with ControlHold.
void StarterInboundTransAction::set_thread_control() { Thread::loseControl(); }

void JobStepOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddStatusOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Sets _starter, on which the do_command methods rely, and _refusal, which validateFailure logs.
// The result is 1 for a refusal and 0 otherwise.
int StarterInboundTransAction::commandFilter() {
    Startd *d = Startd::theStartd;
    _starter = unix_peer_pid(*_stream);
    // A starter whose startd was away when it sent has gone over to the
    // startd's port: a connection there is taken from a starter of this
    // startd on this host, found as the holder of the connection's other
    // end.
    if (d && _starter < 0) _starter = local_tcp_peer_pid(*_stream, d->steps().starterPids());
    if (!d) {
        _refusal = "no startd";
    } else if (_starter < 0) {
        _refusal =
            "it came neither on the startd's Unix-domain socket nor from a starter of "
            "this startd";
    } else if (!d->steps().isStarter(_starter)) {
        // Still needed after a pid was found: unix_peer_pid names whatever process connected, and
        // a starter may have left the table since starterPids was read.
        _refusal = "the sender is not a starter of this startd";
    } else {
        _refusal = nullptr;
    }
    return _refusal ? 1 : 0;
}

int StarterInboundTransAction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Request %d from pid %d (user %s) refused: %s.\n",
             dprintf_command(), command(), int(_starter), _stream->userName().data(),
             _refusal ? _refusal : "");
    _result = 0;  // the connection ends
    return 1;
}

void AvailableStarterInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    int pid = 0;
    if (!s.route(pid)) {
        dprintfx(D_ALWAYS, "AvailableStarter: the pid of starter %d cannot be read.\n",
                 int(_starter));
        _result = 0;
        return;
    }
    // The pid in the message is only compared; what follows uses the kernel's pid, so a starter
    // cannot ask for another one's step.
    if (pid != int(_starter)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "AvailableStarter: starter %d names pid %d; refused, nothing is sent.\n",
                 int(_starter), pid);
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    if (d) d->sendJobStep(_starter);
    _result = 1;
}

void StarterStatusInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    // The holder drops the new Status on the early return too, when decoding fails halfway.
    RefHolder<Status> status(new Status(), "StarterStatusInboundTransaction");
    Element *target = status.get();
    int ok = s.route(id) && Element::route_decode(s, target);
    if (!ok) {
        dprintfx(D_ALWAYS, "JobStatus: the status from starter %d cannot be read.\n",
                 int(_starter));
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    StartdStep step;
    int answer = -1;
    // Both tests are needed: the sender must have a step, and the id in the message must be that
    // step's. Otherwise one starter could report the state of another's step.
    if (d && d->steps().stepOfStarter(_starter, step) && step.id == id) {
        d->relayStatus(step, status.get());
        answer = 1;
    } else {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "JobStatus: starter %d reports step %s, which it does not run; dropped.\n",
                 int(_starter), id.data());
    }
    status.release();
    // Whatever is left of the request is passed over before the stream turns to the answer. The
    // starter hears 1 for a status that was relayed and -1 for one that was dropped.
    s.skiprecord();
    s.encode();
    _result = s.route(answer) && s.endofrecord(1);
    s.decode();
}

JobStepOutboundTransaction::JobStepOutboundTransaction(Job *job, const string &stepId)
    : OutboundTransAction(MZ_CMD_JOB_STEP, MZ_SOCKET_STREAM), _job(job), _step_id(stepId) {
    // Keeps the job alive until the transaction is destroyed, whatever the creator does with its
    // own reference.
    if (_job) _job->get_ref(job_label);
}

JobStepOutboundTransaction::~JobStepOutboundTransaction() {
    if (_job) _job->rel_ref(job_label);
}

void JobStepOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // Set before the encoding, since the job is routed through this stream and the flag has to be
    // on it by then.
    s.setRouteFlag(JOB_STEP_ROUTE_FLAG);
    Element *e = _job;
    if (!_job || !Element::route_encode(s, e) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "JobStepCmd: Cannot send step %s to its starter.\n", _step_id.data());
        _result = 0;
        return;
    }
    s.decode();
    int ack = 0;
    _result = s.skiprecord() && s.route(ack);
    // An answer other than 1 is only logged: _result tells whether an answer was read, not whether
    // the starter agreed. The log shows 0 when none came.
    if (!_result || ack != 1) {
        dprintfx(D_ALWAYS, "JobStepCmd: the starter of step %s did not take it (answer %d).\n",
                 _step_id.data(), ack);
        return;
    }
    dprintfx(D_FULLDEBUG, "JobStepCmd: step %s delivered to its starter.\n", _step_id.data());
}

ScheddStatusOutboundTransaction::ScheddStatusOutboundTransaction(const string &stepId,
                                                                 int64_t dispatchTime,
                                                                 Status *status, bool confirm)
    : OutboundTransAction(MZ_CMD_JOB_STATUS, MZ_SOCKET_STREAM),
      _step_id(stepId),
      _dispatch_time(dispatchTime),
      _status(status),
      _confirm(confirm) {
    // The status is shared, not copied, so others may still change it while this transaction waits
    // to be sent.
    if (_status) _status->get_ref(status_label);
}

ScheddStatusOutboundTransaction::~ScheddStatusOutboundTransaction() {
    if (_status) _status->rel_ref(status_label);
}

void ScheddStatusOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    string id = _step_id;
    // The record carries the dispatch time as an int; endUnheldStep below gets the full 64-bit
    // value.
    int when = int(_dispatch_time);
    Element *e = _status;
    bool encoded;
    {
        // This transaction runs without the process-wide control, and an
        // AcctEvent order adds to the last status (this one, on its way)
        // with it: the status is read with it too.
        ControlHold control;
        // The control is held for the encoding alone. The block ends before endofrecord and the
        // wait for the answer, so a slow schedd does not keep it from other threads.
        encoded = _status && s.route(id) && s.route(when) && Element::route_encode(s, e);
    }
    if (!encoded || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "JobStatus: Cannot send the status of step %s to its schedd.\n",
                 _step_id.data());
        _result = 0;
        return;
    }
    s.decode();
    int v = 0;
    _result = s.skiprecord() && s.route(v);
    // Without a readable answer _answer keeps the value it had.
    if (_result) _answer = v;
    s.encode();
    // Only a -1 that was really read ends the step: v starts at 0, and a lost connection leaves
    // _result at 0. Transactions made without confirm ignore the -1 here.
    if (_result && _confirm && v == -1)
        if (Startd *d = Startd::theStartd) d->endUnheldStep(_step_id, _dispatch_time);
}

int ScheddStatusOutboundTransaction::reInit(int) {
    // A status can still be queued when the startd is stopping or gone, so both cases give 0.
    Startd *d = Startd::theStartd;
    return (d && !d->shuttingDown()) ? 1 : 0;
}
