#include "coremz/api/MzMoveSpool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/NetFile.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

using mzapi::fail;

// The schedd's reports of the jobs' outcomes, by job id.
struct Report {
    bool arrived = false;
    int code = -1;
    int flag = 0;
    std::string message;
};

struct Reports {
    string schedd_host;
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Report> by_job;  // the jobs whose report is awaited
    int arrived = 0;
};

// 156 on the call's listener: only from a daemon of the receiving schedd's
// machine, only about a job of this call. Answered with one int, 1.
int move_spool_report_driver(MzStream &s, Machine *, void *arg) {
    Reports *r = static_cast<Reports *>(arg);
    MzConfig *config = MzNetProcess::theConfig;
    if (!PeerIdentity::isDaemonIdentity(s, PeerIdentity::daemonsUid(config)) ||
        !PeerIdentity::isHost(s, r->schedd_host.data())) {
        dprintfx(D_ALWAYS, "MoveSpoolJobs report from user %s, not the schedd of %s: refused.\n",
                 s.userName().data(), r->schedd_host.data());
        return 0;
    }
    string job, message;
    int type = 0, code = 0, flag = 0;
    s.decode();
    if (!s.route(job) || !s.route(type) || !s.route(code) || !s.route(message) || !s.route(flag))
        return 0;
    s.skiprecord();
    s.encode();
    int one = 1;
    int ok = s.route(one) && s.endofrecord(1);
    std::lock_guard<std::mutex> l(r->m);
    auto it = r->by_job.find(job.data());
    if (it == r->by_job.end() || it->second.arrived) return ok;
    it->second.arrived = true;
    it->second.code = code;
    it->second.flag = flag;
    it->second.message = message.data();
    r->arrived++;
    r->cv.notify_all();
    return ok;
}

// The job's files in the old spool, opened before anything is sent.
struct SpoolFiles {
    std::vector<std::unique_ptr<FileDesc>> executables;
    std::vector<std::string> names;
    std::unique_ptr<FileDesc> jcf;
    std::string jcf_name;
};

// Opens the job's executables and its command file (when there is one);
// false with the reason when an executable cannot be read.
bool open_spool_files(const std::string &dir, Job *job, SpoolFiles &files, std::string &why) {
    if (job->isInteractive()) return true;
    char buf[4096];
    for (int i = 0; i < job->executables.size(); i++) {
        snprintf(buf, sizeof buf, "%s/job%06d.ickpt.%d", dir.c_str(), job->queue_key, i);
        const char *reason = "";
        FileDesc *fd = mzapi::openForSending(buf, O_NOFOLLOW, &reason);
        if (!fd) {
            why = std::string(buf) + ": " + reason;
            return false;
        }
        files.executables.emplace_back(fd);
        files.names.push_back(buf);
    }
    snprintf(buf, sizeof buf, "%s/job%06d.jcf", dir.c_str(), job->queue_key);
    const char *reason = "";
    if (FileDesc *fd = mzapi::openForSending(buf, O_NOFOLLOW, &reason)) {
        files.jcf.reset(fd);
        files.jcf_name = buf;
    }
    return true;
}

// One job: the header, the job, its files; each step answered with one
// int. answer is the first answer other than 1, or the final one.
class MoveSpoolOrder : public WaitedOrder {
  public:
    MoveSpoolOrder(Job *job, SpoolFiles &files, int lastJob, int port, const string &oldHost)
        : WaitedOrder(MZ_CMD_MOVE_SPOOL_JOBS, KIND_SCHEDD),
          _job(job),
          _files(files),
          _last_job(lastJob),
          _port(port),
          _old_host(oldHost) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        s.setRouteFlag(JobQueue::SPOOL_ROUTE_FLAG);
        string host = _old_host;
        if (!s.route(_last_job) || !s.route(_port) || !s.route(host) || !s.endofrecord(TRUE) ||
            !next_answer())
            return;
        s.encode();
        if (!Element::route_encode(s, _job) || !s.endofrecord(TRUE) || !next_answer()) return;
        if (!_job->isInteractive()) {
            s.encode();
            for (size_t i = 0; i < _files.executables.size(); i++) {
                NetFile f(_files.names[i].c_str(), _files.executables[i].get(), &s);
                if (f.send() < 0) {
                    why = "sending " + _files.names[i] + " (" + f.lastError().data() + ")";
                    _result = 0;
                    return;
                }
            }
            if (!next_answer()) return;
            s.encode();
            int flag = _files.jcf ? 1 : 0;
            if (!s.route(flag) || !s.endofrecord(TRUE)) {
                _result = 0;
                return;
            }
            if (flag) {
                NetFile f(_files.jcf_name.c_str(), _files.jcf.get(), &s);
                if (f.send() < 0) {
                    why = "sending " + _files.jcf_name + " (" + f.lastError().data() + ")";
                    _result = 0;
                    return;
                }
            }
        }
        s.decode();
        if (!s.skiprecord() || !s.route(answer)) {
            _result = 0;
            return;
        }
        answered = true;
    }
    bool answered = false;
    int answer = -1;
    std::string why;

  private:
    // Reads one answer; true when it is 1 (the exchange goes on).
    bool next_answer() {
        MzStream &s = *_stream;
        s.decode();
        if (!s.skiprecord() || !s.route(answer)) {
            _result = 0;
            return false;
        }
        if (answer != 1) {
            answered = true;
            return false;
        }
        return true;
    }
    Job *_job;
    SpoolFiles &_files;
    int _last_job;
    int _port;
    string _old_host;
};

void nothing(void *, const char *) {}

MzError *not_removed(const char *cmd, const std::string &id, const char *host, const char *dir) {
    return new MzError(0, MzError::ERROR, nullptr, 58, 14,
                       "%1$s: Job %2$s was taken over by %3$s but could not be removed from "
                       "%4$s.\n",
                       cmd, id.c_str(), host, dir);
}

struct Sent {
    RefHolder<Job> job;  // the move's own reference, for as long as the move
    std::string id;
    MzError *why = nullptr;  // set: not moved, no report awaited
};

// Connections that carry jobs at the same time: the schedd takes jobs
// side by side (each waits for its connection, its credential and its
// syncs, which the jobs under way share), so one job at a time leaves it
// idle most of the time.
const int move_streams = 8;

// Sends the jobs of a spool, each on a connection of its own, and notes
// each job's outcome in its slot of sent (a slot is written by one thread
// only).
struct Mover {
    Mover(const char *cmd, const char *directory, const char *host, int port, int reportPort,
          Reports &reports, std::vector<Sent> &sent)
        : cmd(cmd),
          directory(directory),
          host(host),
          port(port),
          report_port(reportPort),
          reports(reports),
          sent(sent) {}

    const char *cmd;
    const char *directory;
    const char *host;
    int port;
    int report_port;
    Reports &reports;
    std::vector<Sent> &sent;

    std::atomic<int> next{0};
    int end = 0;  // the jobs before it go side by side
    std::mutex m;
    std::condition_variable cv;
    int running = 0;

    // One job's exchange; the old schedd's host is the one the job names.
    void send(int i, int lastJob) {
        Sent &one = sent[i];
        Job *job = one.job.get();
        SpoolFiles files;
        std::string why;
        if (!open_spool_files(directory, job, files, why)) {
            one.why = new MzError(0, MzError::ERROR, nullptr, 58, 17,
                                  "%1$s: Cannot read the spool file %2$s.\n", cmd, why.c_str());
            return;
        }
        {
            std::lock_guard<std::mutex> l(reports.m);
            reports.by_job[one.id];
        }
        RefHolder<MoveSpoolOrder> order(
            new MoveSpoolOrder(job, files, lastJob, report_port, job->schedd_host),
            __PRETTY_FUNCTION__);
        run_order_here(host, port, order.get());
        // Answers 2, 3 and 4 and a stored job (1) are reported; any other
        // end is not.
        bool reported = order->answered && (order->answer == 1 || order->answer == 2 ||
                                            order->answer == 3 || order->answer == 4);
        if (!reported) {
            if (!order->ran() || !order->answered)
                one.why =
                    new MzError(MzError::SOFT, MzError::ERROR, nullptr, 58, 12,
                                "%1$s: Cannot reach the schedd on %2$s (port %3$d)%4$s.\n", cmd,
                                host, port, order->why.empty() ? "" : (", " + order->why).c_str());
            else
                one.why = new MzError(0, MzError::ERROR, nullptr, 58, 13,
                                      "%1$s: The schedd on %2$s refused job %3$s (%4$d).\n", cmd,
                                      host, one.id.c_str(), order->answer);
            std::lock_guard<std::mutex> l(reports.m);
            reports.by_job.erase(one.id);
        }
    }

    // Takes the next job before end until none is left.
    void work() {
        for (int i = next++; i < end; i = next++) send(i, 0);
    }

    static void worker(void *arg) {
        Mover *self = static_cast<Mover *>(arg);
        self->work();
        std::lock_guard<std::mutex> l(self->m);
        self->running--;
        self->cv.notify_all();
    }

    // Sends the jobs before end on up to move_streams threads (the caller's
    // own among them) and returns once all are done.
    void run(int before) {
        end = before;
        int helpers = std::min(move_streams, end) - 1;
        for (int k = 0; k < helpers; k++) {
            {
                std::lock_guard<std::mutex> l(m);
                running++;
            }
            if (Thread::start(Thread::default_attrs, &Mover::worker, this, 0, "MoveSpoolSender") <
                0) {
                std::lock_guard<std::mutex> l(m);
                running--;
                break;
            }
        }
        work();
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return running == 0; });
    }
};

}  // namespace

int mz_move_spool(int version, MzMoveSpoolRecord **records, MzMoveSpoolCallback callback,
                  MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    MzMoveSpoolRecord *r = records != nullptr ? records[0] : nullptr;
    if (version != 340 || r == nullptr || r->hosts == nullptr || r->hosts[0] == nullptr ||
        *r->hosts[0] == '\0' || r->directory == nullptr)
        return fail(
            err, -1,
            new MzError(0, MzError::ERROR, nullptr, 58, 10,
                        "%1$s: The move-spool call needs one host and one directory.\n", cmd));
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return fail(err, -2, no_config);
    const char *host = r->hosts[0];
    int port = process->scheddPort();
    int wait_seconds = 300;
    if (MzNetProcess::theConfig)
        wait_seconds = MzNetProcess::theConfig->param_int("MOVE_SPOOL_REPORT_WAIT", 300, 1);

    std::string path = std::string(r->directory) + "/job_queue";
    std::unique_ptr<JobQueue> queue;
    std::unique_ptr<SimpleVector<Job *>> jobs;
    try {
        // The queue must be there: nothing is made in its place.
        queue.reset(new JobQueue(path.c_str(), O_RDWR, 0600, nothing, nullptr));
        jobs.reset(queue->scan_all());
    } catch (const JobQueueOpenError &) {
    }
    if (jobs == nullptr)
        return fail(
            err, -5,
            new MzError(0, MzError::ERROR, nullptr, 58, 11,
                        "%1$s: The job queue in %2$s cannot be read.\n", cmd, r->directory));

    // The reports come to a port of this call's own.
    Reports reports;
    reports.schedd_host = host;
    CommandTable table;
    table.registerCommand(MZ_CMD_MOVE_SPOOL_JOBS, "MoveSpoolJobs", &move_spool_report_driver);
    InetListenInfo endpoint(0);  // first: it outlives the listener
    Listener listener(&table, &reports);
    if (listener.startStream(&endpoint, 1) != 0)
        return fail(err, -3,
                    new MzError(0, MzError::ERROR, nullptr, 58, 16,
                                "%1$s: Cannot open a port for the schedd's reports.\n", cmd));

    // The jobs go on several connections side by side, each job on one of
    // its own; the last one goes alone once every other has been answered,
    // so the schedd has taken all of them (and queued their notices to the
    // negotiator) before it sees the mark.
    std::vector<Sent> sent;
    sent.reserve(jobs->size());
    for (int i = 0; i < jobs->size(); i++) {
        Job *job = (*jobs)[i];
        sent.push_back(Sent{RefHolder<Job>(job, __PRETTY_FUNCTION__), job->id().data()});
    }
    Mover mover(cmd, r->directory, host, port, endpoint.port, reports, sent);
    mover.run(int(sent.size()) - 1);
    if (!sent.empty()) mover.send(int(sent.size()) - 1, 1);

    // Every report awaited, or none for the bound since the last one.
    {
        std::unique_lock<std::mutex> l(reports.m);
        int seen = -1;
        while (reports.arrived < int(reports.by_job.size()) && seen != reports.arrived) {
            seen = reports.arrived;
            reports.cv.wait_for(l, std::chrono::seconds(wait_seconds),
                                [&] { return reports.arrived != seen; });
        }
    }
    listener.stop();

    // The outcomes. A job the receiving schedd holds goes from this spool;
    // those removals are synced together once every outcome is known (the
    // old spool is served by nobody meanwhile, and a job a crash leaves in
    // it is refused as a duplicate by the next move of the spool).
    struct Outcome {
        MzError *why = nullptr;
        bool bad = false;
        bool removed = false;  // taken from this spool, pending the sync
    };
    std::vector<Outcome> outcomes(sent.size());
    int removals = 0;
    int synced = 0;
    {
        SpoolBatch batch;
        for (size_t i = 0; i < sent.size(); i++) {
            Sent &one = sent[i];
            Outcome &o = outcomes[i];
            o.why = one.why;
            o.bad = o.why != nullptr;
            if (o.bad) continue;
            Report rep;
            {
                std::lock_guard<std::mutex> l(reports.m);
                rep = reports.by_job[one.id];
            }
            if (!rep.arrived) {
                o.why = new MzError(0, MzError::ERROR, nullptr, 58, 18,
                                    "%1$s: The schedd on %2$s did not report the outcome of job "
                                    "%3$s; it stays in %4$s.\n",
                                    cmd, host, one.id.c_str(), r->directory);
                o.bad = true;
                continue;
            }
            o.bad = rep.code != 0;
            o.why = new MzError(0, o.bad ? MzError::ERROR : MzError::INFORMATION, nullptr, "%s\n",
                                rep.message.c_str());
            // Held by the receiving schedd: it goes from this spool.
            if (rep.flag == 1) {
                if (queue->terminate(*one.job) != 0) {
                    delete o.why;
                    o.bad = true;
                    o.why = not_removed(cmd, one.id, host, r->directory);
                } else {
                    o.removed = true;
                    removals++;
                }
            }
        }
        if (removals > 0) synced = batch.commit();
    }
    int failed = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        Sent &one = sent[i];
        Outcome &o = outcomes[i];
        if (o.removed && synced != 0) {
            delete o.why;
            o.bad = true;
            o.why = not_removed(cmd, one.id, host, r->directory);
        }
        if (o.bad) failed++;
        if (callback != nullptr) {
            std::string name(one.id);
            callback(name.data(), o.bad ? 1 : 0, &o.why);
        }
        delete o.why;
        one.job.release();
    }
    if (failed > 0)
        return fail(err, -6,
                    new MzError(0, MzError::ERROR, nullptr, 58, 15,
                                "%1$s: %2$d of %3$d jobs were not moved to %4$s.\n", cmd, failed,
                                jobs->size(), host));
    return 0;
}
