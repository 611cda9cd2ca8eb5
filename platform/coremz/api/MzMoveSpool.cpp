#include "coremz/api/MzMoveSpool.h"

#include <fcntl.h>

#include <memory>
#include <string>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"

namespace {

// One job in its full spool form.
class MoveSpoolOrder : public WaitedOrder {
  public:
    explicit MoveSpoolOrder(Job *job)
        : WaitedOrder(MZ_CMD_MOVE_SPOOL_JOBS, KIND_SCHEDD), _job(job) {}
    void do_command() override {
        _ran = true;
        _stream->setRouteFlag(JobQueue::SPOOL_ROUTE_FLAG);
        if (!Element::route_encode(*_stream, _job) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        answered = _stream->skiprecord() && _stream->route(answer);
        if (!answered) _result = 0;
    }
    bool answered = false;
    int answer = -1;

  private:
    Job *_job;
};

int fail(MzError **err, int rc, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
    return rc;
}

void nothing(void *, const char *) {}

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
    int failed = 0;
    for (int i = 0; i < jobs->size(); i++) {
        Job *job = (*jobs)[i];
        job->get_ref(__PRETTY_FUNCTION__);
        string id = job->id();
        MoveSpoolOrder *order = new MoveSpoolOrder(job);
        order->get_ref(__PRETTY_FUNCTION__);
        run_order(host, port, order);
        MzError *why = nullptr;
        if (!order->ran() || !order->answered) {
            why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 58, 12,
                              "%1$s: Cannot reach the schedd on %2$s (port %3$d).\n", cmd, host,
                              port);
        } else if (order->answer != 0) {
            why = new MzError(0, MzError::ERROR, nullptr, 58, 13,
                              "%1$s: The schedd on %2$s refused job %3$s (%4$d).\n", cmd, host,
                              id.data(), order->answer);
        } else if (queue->terminate(*job) != 0) {
            // Taken over but still here: the spool keeps it, nothing is lost.
            why = new MzError(0, MzError::ERROR, nullptr, 58, 14,
                              "%1$s: Job %2$s was taken over by %3$s but could not be removed "
                              "from %4$s.\n",
                              cmd, id.data(), host, r->directory);
        }
        order->rel_ref(__PRETTY_FUNCTION__);
        bool bad = why != nullptr;
        if (bad) failed++;
        if (callback != nullptr) {
            std::string name(id.data());
            callback(name.data(), bad ? 1 : 0, &why);
        }
        delete why;
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    if (failed > 0)
        return fail(err, -6,
                    new MzError(0, MzError::ERROR, nullptr, 58, 15,
                                "%1$s: %2$d of %3$d jobs were not moved to %4$s.\n", cmd, failed,
                                jobs->size(), host));
    return 0;
}
