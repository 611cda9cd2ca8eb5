// A job queue (JobQueue.h), part: the jobs read back from the spool, their
// records decoded on a pool of threads.
#include "coremz/spool/JobQueue.h"

#include "coremz/spool/JobQueueRecords.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "coremz/wire/Context.h"
#include "coremz/model/Job.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

using namespace job_queue_records;

namespace {

// One job's records, read under the queue's lock and decoded outside it.
struct PendingJob {
    int key = 0;
    string name;
    Bytes record;
    std::vector<std::pair<string, Bytes>> steps;  // "step.<key>.<n>" records
    Job *job = nullptr;
    string bad;  // the record that does not decode
};

// Decodes the job and applies the step records of its generation; on a
// record that does not decode, bad names it and no job is left.
void decode_pending(PendingJob &p) {
    uint32_t generation = 0;
    Element *made = nullptr;
    if (!read_header(p.record, generation) || !decode_object(p.record, made, accept_job) ||
        made == nullptr) {
        p.bad = p.name;
        return;
    }
    p.job = static_cast<Job *>(made);
    UiLink<Step> *cursor = nullptr;
    for (Step *step = p.job->getFirstStep(cursor); step != nullptr;
         step = p.job->getNextStep(cursor)) {
        string key = step_key(p.key, step->number);
        for (auto &r : p.steps) {
            if (r.first != key) continue;
            uint32_t step_generation = 0;
            Element *into = step;
            if (!read_header(r.second, step_generation) ||
                (step_generation == generation && !decode_object(r.second, into, nullptr))) {
                p.bad = key;
                Element::discard(p.job);
                p.job = nullptr;
                return;
            }
            break;  // an older record than the job's is left alone
        }
    }
}

// Decodes the jobs on a pool of threads started once for the whole read,
// while the reading thread fetches the next records: decoding is most of a
// start-up's work, and each job's records decode on their own. A job's
// record bytes are let go as soon as it is decoded.
class DecodePool {
  public:
    DecodePool(std::vector<PendingJob> &pending) : _pending(pending) {
        unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
        // One helper at least for a queue read in several parts: the
        // reading thread waits for the decoding between parts.
        threads = pending.size() < 64 ? 1 : std::max(threads, 2u);
        // The reading thread decodes too once everything is fetched. A
        // helper the system gives no thread for is left out (logged); with
        // none, the reading thread decodes all, between parts as well.
        for (unsigned t = 1; t < threads; t++) {
            std::thread h;
            if (Thread::startJoinable(
                    h, [this] { work(); }, "queue decoding") < 0)
                break;
            _helpers.push_back(std::move(h));
        }
    }
    ~DecodePool() { finish(); }
    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    // The jobs before end are fetched and may be decoded.
    void fetched(size_t end) {
        {
            std::lock_guard<std::mutex> l(_mutex);
            _fetched = end;
        }
        _more.notify_all();
    }
    // Waits until at most `ahead` fetched jobs wait for their decoding, so
    // that the records in memory stay bounded.
    void waitBelow(size_t ahead) {
        if (_helpers.empty()) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> l(_mutex);
                    if (_stopped || _fetched - _decoded <= ahead) return;
                }
                if (!decode_next()) return;
            }
        }
        std::unique_lock<std::mutex> l(_mutex);
        _less.wait(l, [&] { return _stopped || _fetched - _decoded <= ahead; });
    }
    // Nothing more is decoded (a fetch failed).
    void stop() {
        {
            std::lock_guard<std::mutex> l(_mutex);
            _stopped = true;
        }
        _more.notify_all();
        _less.notify_all();
    }
    // Decodes on this thread too until all is decoded, then ends the pool.
    void finish() {
        work();
        for (auto &h : _helpers) h.join();
        _helpers.clear();
    }

  private:
    void work() {
        while (decode_next()) {
        }
    }
    // Decodes the next job once it is fetched; false when none is left (or
    // the pool stopped before it was fetched).
    bool decode_next() {
        size_t n = _next++;
        if (n >= _pending.size()) return false;
        {
            std::unique_lock<std::mutex> l(_mutex);
            _more.wait(l, [&] { return _stopped || n < _fetched; });
            if (n >= _fetched) return false;
        }
        PendingJob &p = _pending[n];
        decode_pending(p);
        Bytes().swap(p.record);
        std::vector<std::pair<string, Bytes>>().swap(p.steps);
        {
            std::lock_guard<std::mutex> l(_mutex);
            _decoded++;
        }
        _less.notify_one();
        return true;
    }

    std::vector<PendingJob> &_pending;
    std::vector<std::thread> _helpers;
    std::atomic<size_t> _next{0};
    std::mutex _mutex;
    std::condition_variable _more, _less;
    size_t _fetched = 0, _decoded = 0;
    bool _stopped = false;
};

}  // namespace

int JobQueue::readJobs(std::vector<Job *> &jobs, const char *function) {
    // In parts: each part's records are read under the lock and decoded
    // outside it while the next part is read, so the records of a large
    // queue (several times the size of the objects they make) are never all
    // in memory at once.
    const size_t PART = 1024;
    int rc;
    bool failed = false;
    string bad;
    std::vector<std::pair<int, string>> order;
    {
        QueueLock hold(_lock, function);
        rc = ensureOpen();
        if (rc == 0) {
            for (auto it = _sizes.lower_bound("job."); it != _sizes.end(); ++it) {
                if (!starts_with(it->first, "job.")) break;
                if (int key = job_record_number(it->first)) order.push_back({key, it->first});
            }
            std::sort(order.begin(), order.end());
        }
        failed = settle(rc, function, PROBE_MIN);
    }
    std::vector<PendingJob> pending(rc == 0 ? order.size() : 0);
    {
        DecodePool pool(pending);
        for (size_t first = 0; rc == 0 && first < order.size(); first += PART) {
            pool.waitBelow(PART);
            size_t end = std::min(first + PART, order.size());
            QueueLock hold(_lock, function);
            rc = ensureOpen();
            for (size_t n = first; rc == 0 && n < end; n++) {
                PendingJob &p = pending[n];
                p.key = order[n].first;
                p.name = order[n].second;
                if ((rc = _db.fetch(p.name, p.record)) != 0) break;
                learnSize(p.name, p.record.size());
                string prefix = step_prefix(p.key);
                std::vector<string> names;
                for (auto it = _sizes.lower_bound(prefix);
                     it != _sizes.end() && starts_with(it->first, prefix); ++it)
                    names.push_back(it->first);
                for (const string &name : names) {
                    Bytes record;
                    if ((rc = _db.fetch(name, record)) != 0) break;
                    learnSize(name, record.size());
                    p.steps.push_back({name, std::move(record)});
                }
            }
            if (rc == ENOENT) rc = EIO;
            failed = settle(rc, function, PROBE_MIN);
            if (rc != 0)
                pool.stop();
            else
                pool.fetched(end);
        }
        pool.finish();
    }
    for (PendingJob &p : pending) {
        if (p.job) jobs.push_back(p.job);
        if (!p.bad.empty() && bad.empty()) bad = p.bad;
    }
    if (rc != 0 || !bad.empty()) {
        if (rc != 0)
            dprintfx(D_ALWAYS, "%s: the spool queue %s cannot be read, errno = %d (%s)\n", function,
                     _path.data(), rc, std::strerror(rc));
        else
            dprintfx(D_ALWAYS,
                     "%s: record \"%s\" of %s cannot be read; the queue is not read back\n",
                     function, bad.data(), _path.data());
        for (Job *j : jobs) Element::discard(j);
        jobs.clear();
        if (rc != 0) finish(rc, failed, function);
        return -1;
    }
    return static_cast<int>(jobs.size());
}

int JobQueue::scan(int (*fn)(Job *)) {
    std::vector<Job *> jobs;
    if (readJobs(jobs, __PRETTY_FUNCTION__) < 0) return -1;
    for (Job *job : jobs) fn(job);
    return static_cast<int>(jobs.size());
}

SimpleVector<Job *> *JobQueue::scan_all() {
    std::vector<Job *> jobs;
    if (readJobs(jobs, __PRETTY_FUNCTION__) < 0) return nullptr;
    SimpleVector<Job *> *out = new SimpleVector<Job *>(static_cast<int>(jobs.size()), 5);
    for (Job *job : jobs) out->insert(job);
    return out;
}
