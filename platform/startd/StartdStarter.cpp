#include "startd/StartdStarter.h"

#include <sys/socket.h>
#include <sys/un.h>

#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Status.h"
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

void StarterInboundTransAction::set_thread_control() { Thread::loseControl(); }

void JobStepOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddStatusOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void JobLimitOutboundTransaction::set_thread_control() { Thread::loseControl(); }

int StarterInboundTransAction::commandFilter() {
    Startd *d = Startd::theStartd;
    _starter = unix_peer_pid(*_stream);
    if (!d) {
        _refusal = "no startd";
    } else if (_starter < 0) {
        _refusal = "it did not come on the startd's Unix-domain socket";
    } else if (!d->steps().isStarter(_starter)) {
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
    Status *status = new Status();
    status->get_ref("StarterStatusInboundTransaction");
    Element *target = status;
    int ok = s.route(id) && Element::route_decode(s, target);
    if (!ok) {
        dprintfx(D_ALWAYS, "JobStatus: the status from starter %d cannot be read.\n",
                 int(_starter));
        status->rel_ref("StarterStatusInboundTransaction");
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    StartdStep step;
    int answer = -1;
    if (d && d->steps().stepOfStarter(_starter, step) && step.id == id) {
        d->relayStatus(step, status);
        answer = 1;
    } else {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "JobStatus: starter %d reports step %s, which it does not run; dropped.\n",
                 int(_starter), id.data());
    }
    status->rel_ref("StarterStatusInboundTransaction");
    s.skiprecord();
    s.encode();
    _result = s.route(answer) && s.endofrecord(1);
    s.decode();
}

JobStepOutboundTransaction::JobStepOutboundTransaction(Job *job, const string &stepId)
    : OutboundTransAction(128, MZ_SOCKET_STREAM), _job(job), _step_id(stepId) {
    if (_job) _job->get_ref(job_label);
}

JobStepOutboundTransaction::~JobStepOutboundTransaction() {
    if (_job) _job->rel_ref(job_label);
}

void JobStepOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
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
    if (!_result || ack != 1) {
        dprintfx(D_ALWAYS, "JobStepCmd: the starter of step %s did not take it (answer %d).\n",
                 _step_id.data(), ack);
        return;
    }
    dprintfx(D_FULLDEBUG, "JobStepCmd: step %s delivered to its starter.\n", _step_id.data());
}

ScheddStatusOutboundTransaction::ScheddStatusOutboundTransaction(const string &stepId,
                                                                 int64_t dispatchTime,
                                                                 Status *status)
    : OutboundTransAction(63, MZ_SOCKET_STREAM),
      _step_id(stepId),
      _dispatch_time(dispatchTime),
      _status(status) {
    if (_status) _status->get_ref(status_label);
}

ScheddStatusOutboundTransaction::~ScheddStatusOutboundTransaction() {
    if (_status) _status->rel_ref(status_label);
}

void ScheddStatusOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    string id = _step_id;
    int when = int(_dispatch_time);
    Element *e = _status;
    if (!_status || !s.route(id) || !s.route(when) || !Element::route_encode(s, e) ||
        !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "JobStatus: Cannot send the status of step %s to its schedd.\n",
                 _step_id.data());
        _result = 0;
        return;
    }
    s.decode();
    int v = 0;
    _result = s.skiprecord() && s.route(v);
    if (_result) _answer = v;
    s.encode();
}

int ScheddStatusOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    return (d && !d->shuttingDown()) ? 1 : 0;
}

JobLimitOutboundTransaction::JobLimitOutboundTransaction(const string &stepId, int kind,
                                                         int64_t hard, int64_t soft)
    : OutboundTransAction(78, MZ_SOCKET_STREAM),
      _step_id(stepId),
      _kind(kind),
      _hard(hard),
      _soft(soft) {}

void JobLimitOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    MzLimit *limit = new MzLimit(MzLimit::RES_WALL_CLOCK);
    limit->get_ref("JobLimitOutboundTransaction");
    limit->_hard = _hard;
    limit->_soft = _soft;
    Element *e = limit;
    int kind = _kind;
    _result = s.route(kind) && Element::route_encode(s, e) && s.endofrecord(1);
    limit->rel_ref("JobLimitOutboundTransaction");
    if (!_result)
        dprintfx(D_ALWAYS, "JobLimit: Cannot send the limit of step %s to its starter.\n",
                 _step_id.data());
}
