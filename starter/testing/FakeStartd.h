// The startd as the starter tests play it in the test process: it listens
// on the Unix-domain socket of the communication directory (and, when a
// port is given, on that port), records the starter's announcements, its
// status reports, the tasks-terminated notices and the checkpoint updates,
// and hands out the step a starter started with a step id asks for. Also
// the one request the tests send a starter as its startd (RawOut).
#ifndef STARTER_TESTING_FAKESTARTD_H
#define STARTER_TESTING_FAKESTARTD_H

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace startertest {

struct Report {
    int state;
    int exit_status;
    std::string messages;
    std::string step;
};

struct Received {
    std::mutex m;
    // AvailableStarter (the announced pids), JobStatus (the reports),
    // UserTasksTerminated (117, step ids), the checkpoint update events (93)
    // with their return codes and messages, the step ids asked for with
    // SendJobStep (88).
    std::vector<int> pids;
    std::vector<Report> reports;
    std::vector<std::string> tasks_terminated;
    struct Ckpt {
        int event;
        int rc;
        std::string message;
    };
    std::vector<Ckpt> ckpt;
    std::vector<std::string> asked;
    // The answer a checkpoint request gets; the job a starter asking with
    // SendJobStep is handed (none: refused).
    int ckpt_answer = 1;
    Job *job_to_send = nullptr;

    void set_job_to_send(Job *job) {
        std::lock_guard<std::mutex> l(m);
        job_to_send = job;
    }
    std::vector<Ckpt> get_ckpt() {
        std::lock_guard<std::mutex> l(m);
        return ckpt;
    }
    std::vector<int> ckpt_events() {
        std::vector<int> out;
        for (const Ckpt &c : get_ckpt()) out.push_back(c.event);
        return out;
    }
    size_t terminated_count() {
        std::lock_guard<std::mutex> l(m);
        return tasks_terminated.size();
    }
    std::vector<int> get_pids() {
        std::lock_guard<std::mutex> l(m);
        return pids;
    }
    std::vector<Report> get_reports() {
        std::lock_guard<std::mutex> l(m);
        return reports;
    }
    // The states of the reports, in order.
    std::vector<int> states() {
        std::vector<int> out;
        for (const Report &r : get_reports()) out.push_back(r.state);
        return out;
    }
    std::vector<std::string> get_asked() {
        std::lock_guard<std::mutex> l(m);
        return asked;
    }
};

class AvailableIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        int pid = 0;
        _result = _stream->route(pid);
        if (!_result) return;
        Received *r = static_cast<Received *>(driverArgument());
        std::lock_guard<std::mutex> l(r->m);
        r->pids.push_back(pid);
    }
};

class StatusIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        string id;
        Status *st = new Status();
        st->get_ref("test");
        Element *e = st;
        _result = _stream->route(id) && Element::route_decode(*_stream, e);
        if (_result) {
            Received *r = static_cast<Received *>(driverArgument());
            std::string msgs;
            for (int i = 0; i < st->messages.size(); i++) msgs += st->messages[i].data();
            {
                std::lock_guard<std::mutex> l(r->m);
                r->reports.push_back({st->state_code, st->exit_status, msgs, id.data()});
            }
            _stream->encode();
            int one = 1;
            _result = _stream->route(one) && _stream->endofrecord(TRUE);
        }
        st->rel_ref("test");
    }
};

class TasksTerminatedIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        string id;
        _result = _stream->route(id);
        if (!_result) return;
        Received *r = static_cast<Received *>(driverArgument());
        {
            std::lock_guard<std::mutex> l(r->m);
            r->tasks_terminated.push_back(id.data());
        }
        _stream->encode();
        int one = 1;
        _result = _stream->route(one) && _stream->endofrecord(TRUE);
    }
};

// Recorded; answered when the record asks for an answer, as the startd
// does: a checkpoint request with ckpt_answer, anything else with 1.
class CkptUpdateIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        CkptUpdateData *d = new CkptUpdateData();
        d->get_ref("test");
        Element *e = d;
        _stream->decode();
        _result = Element::route_decode(*_stream, e);
        Received *r = static_cast<Received *>(driverArgument());
        int answer = 1;
        if (_result) {
            std::lock_guard<std::mutex> l(r->m);
            r->ckpt.push_back({d->event, d->return_code, d->message.data()});
            answer = d->event == CkptUpdateData::CKPT_REQUEST ? r->ckpt_answer : 1;
        }
        if (_result && d->reply_flag == 0) {
            _stream->encode();
            _result = _stream->route(answer) && _stream->endofrecord(TRUE);
        }
        d->rel_ref("test");
    }
};

// SendJobStep (88): the job the fake startd holds, or a refusal.
class SendJobStepIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        string id;
        _result = _stream->route(id);
        if (!_result) return;
        Received *r = static_cast<Received *>(driverArgument());
        Job *job = nullptr;
        {
            std::lock_guard<std::mutex> l(r->m);
            r->asked.push_back(id.data());
            job = r->job_to_send;
            // The test may let its job go once the answer is out.
            if (job) job->get_ref("send job step");
        }
        RefHolder<Job> hold = RefHolder<Job>::adopt(job, "send job step");
        _stream->encode();
        int flag = job ? 1 : 0;
        _result = _stream->route(flag) && _stream->endofrecord(TRUE);
        if (!_result || !job) return;
        _stream->setRouteFlag(0x45000058);
        _result = Element::route_encode(*_stream, job) && _stream->endofrecord(TRUE);
        int ack = 0;
        _stream->decode();
        _result = _result && _stream->skiprecord() && _stream->route(ack) && ack == 1;
    }
};

// The fake startd's listeners, recording into received (its own when none
// is given).
class FakeStartd {
  public:
    FakeStartd(const std::string &comm, int port = 0, Received *into = nullptr)
        : received(into ? *into : *(_own = std::make_unique<Received>())),
          _unix((comm + "/" + StartdUnixStreamFileName).c_str()),
          _inet(port) {
        _table.registerCommand(MZ_CMD_AVAILABLE_STARTER, "AvailableStarter",
                               CommandDriver<AvailableIn>::run);
        _table.registerCommand(MZ_CMD_JOB_STATUS, "JobStatus", CommandDriver<StatusIn>::run);
        _table.registerCommand(MZ_CMD_SEND_JOB_STEP, "SendJobStep",
                               CommandDriver<SendJobStepIn>::run);
        _table.registerCommand(MZ_CMD_USER_TASKS_TERMINATED, "UserTasksTerminated",
                               CommandDriver<TasksTerminatedIn>::run);
        _table.registerCommand(MZ_CMD_CKPT_UPDATE, "CkptUpdate", CommandDriver<CkptUpdateIn>::run);
        _unix_listener = std::make_unique<Listener>(&_table, &received);
        ok = _unix_listener->startUnixStream(&_unix) == 0;
        if (port > 0) {
            _inet_listener = std::make_unique<Listener>(&_table, &received);
            ok = ok && _inet_listener->startStream(&_inet) == 0;
        }
    }
    ~FakeStartd() {
        _unix_listener.reset();
        _inet_listener.reset();
    }
    FakeStartd(const FakeStartd &) = delete;
    FakeStartd &operator=(const FakeStartd &) = delete;
    // Takes the Unix-domain socket away; the port stays.
    void stopUnix() {
        _unix_listener.reset();
        _unix.close();
        unlink(_unix.path.data());
    }

  private:
    std::unique_ptr<Received> _own;  // first: received may name it

  public:
    bool ok = true;
    Received &received;

  private:
    CommandTable _table;
    UnixListenInfo _unix;
    InetListenInfo _inet;
    std::unique_ptr<Listener> _unix_listener;
    std::unique_ptr<Listener> _inet_listener;
};

// One request to a starter as its startd sends it, written and answered by
// body; done once it left the queue.
class RawOut : public OutboundTransAction {
  public:
    RawOut(int code, std::function<int(MzStream &)> body)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _body(std::move(body)) {
        setRouteLevels(4, 5);  // startd to starter
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override { _result = _body(*_stream); }
    int reInit(int) override { return 0; }
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    std::atomic<int> done{0};

  private:
    std::function<int(MzStream &)> _body;
};

}  // namespace startertest

#endif
