// The schedd's persistent queues in its spool directory: the job queue (every
// job with its steps, the job-number counter) and, built on it, the
// reservation queue and the fair-share queue.
//
// A queue on the path P keeps its data in the file pair "P.dir" / "P.pag"
// (for the job queue "job_queue.dir" and "job_queue.pag"). Records:
// - "job.<K>": a job in its full routed form (route flag 0x26000000), K
//   being the job's queue key; it carries a generation number;
// - "step.<K>.<N>": step N of that job, written by update(Step&), which
//   therefore never has to route the whole job (its caller usually holds
//   the step's write lock, and routing the job read-locks every step). A
//   step record counts only while its generation equals its job record's:
//   every store or update of the job starts a new generation, so an older
//   step record can never override newer job data;
// - "files.<K>": what the spool files that job K brought held when they
//   were received (their names, sizes and checksums), written just before
//   the job record that completes its intake, so that the two reach the
//   disk together with the files' own syncs rather than after them; a
//   start-up that finds the record checks the files against it (see
//   update(Job&, files, ...));
// - "cluster": at least the last number getCluster handed out (numbers
//   are put aside in blocks; a closed queue writes back the last one);
// - "<prefix>.<key>": the objects of the queues built on this class.
//
// Every call that changes the queue returns only after the change is synced
// to disk (unless its caller defers the sync, see Durability). Changes of
// concurrent callers are synced together: each writes its records, and one
// sync of the data file, run outside the queue's lock, serves every change
// written before it began (GroupSync). Results: 0 (or the number asked for) on success, negative
// with errno set on failure. A failing spool access (not a refused request such as a missing job)
// calls the error callback with the queue's callback argument and the failing function's name,
// after the queue's lock is released, and puts the queue in its error state until an access works
// again; error() itself retries while the queue is in that state.
//
// Within a SpoolBatch (coremz/spool/SpoolBatch.h) the changes of the
// thread's calls return before they are synced and the batch's commit syncs
// them together; the queue must outlive the batch.
//
// Thread-safe: one lock per queue ("Job Queue Database") serialises file
// access. Objects are routed before that lock is taken, so routing never
// waits for a step lock while holding the queue. update(Step&) routes only
// the step, so its caller may hold that step's write lock; storing or
// updating a whole job read-locks each of its steps while routing them.
#ifndef COREMZ_JOBQUEUE_H
#define COREMZ_JOBQUEUE_H

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "coremz/wire/Element.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/spool/GroupSync.h"
#include "coremz/spool/SpoolDb.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

class Context;
class Job;
class Step;

// Raised by the queue constructors when the files cannot be opened or
// created; `number` is the errno value.
class JobQueueOpenError : public std::runtime_error {
  public:
    JobQueueOpenError(const string &text, int number)
        : std::runtime_error(text.data()), number(number) {}
    int number;
};

class JobQueue {
  public:
    // callback(arg, name of the failing function).
    typedef void (*ErrorCallback)(void *arg, const char *function);
    // The route flag of spool records (kind 6 to kind 6: the full form).
    static constexpr uint32_t SPOOL_ROUTE_FLAG = 0x26000000;

    // How a change is made durable: the call returns once it is synced
    // (SYNCED); the same, giving up the caller's process-wide control while
    // it waits for the sync (SYNCED_YIELDING, for callers whose state the
    // control does not need to guard meanwhile); or at once, the change
    // being written but on disk only with the next synced change
    // (DEFERRED: for records that a later synced change completes, such as
    // a job that carries the intake mark).
    enum Durability { SYNCED, SYNCED_YIELDING, DEFERRED };

    // Opens or creates the pair for path (flags as for open(2), normally
    // O_RDWR | O_CREAT; files created get exactly `mode`). Throws
    // JobQueueOpenError, with its text also in `err`, when the files cannot
    // be opened or created. Files that exist but do not hold a readable
    // queue do not throw: the queue is then in its error state and scan
    // gives -1, so that start-up can tell a damaged spool from a missing
    // one.
    JobQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg);
    virtual ~JobQueue();
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;

    // Text of the last constructor failure.
    static string err;

    // Calls fn once per stored job, in ascending queue-key order, with a new
    // job (made through Job::_allocFcn, its steps through Step::_allocFcn)
    // that fn takes over; fn's result is not looked at. Nothing is
    // delivered unless every job record reads back: a record that cannot be
    // read or decoded is logged and the result is -1. Otherwise the number
    // of jobs delivered.
    int scan(int (*fn)(Job *));
    // Every stored job in a new vector that the caller deletes, as do the
    // jobs; null when the queue cannot be read (as scan's -1).
    SimpleVector<Job *> *scan_all();

    // Writes the job under its queue key (at least 1). With isNew non-zero
    // (a job arriving) a key that already holds a job is refused (EEXIST);
    // with 0 the record is written or replaced.
    int store(Job &job, int isNew, Durability durability = SYNCED);
    // Rewrites a stored job; ENOENT (refused, not a spool failure) when no
    // job is stored under its key, so a late update cannot bring back a job
    // that was terminated.
    int update(Job &job, Durability durability = SYNCED);
    // What one of a job's spool files held when it was received: its name
    // within the spool directory, its size and the spoolCrc32 of its bytes.
    struct FileCheck {
        string name;
        int64_t size = 0;
        uint32_t crc = 0;
    };
    // As update(Job&), with the checks of the job's files written just
    // before the job ("files.<K>"): the journal is replayed in order, so a
    // job record read back from it brings its checks with it. For an
    // intake whose files are synced side by side with this change: until
    // the checks are forgotten (forgetFileChecks, once the files are known
    // durable) a start-up must compare the files with them.
    int update(Job &job, const std::vector<FileCheck> &files, Durability durability);
    // The file checks stored: queue key -> checks. 0, or -1 when the queue
    // cannot be read or a record is damaged.
    int fileChecks(std::map<int, std::vector<FileCheck>> &out);
    // Drops the checks of the job under key; deferred: on disk with the
    // next synced change (until then a start-up checks the files again).
    int forgetFileChecks(int key);
    // Makes every change written so far durable (deferred ones included).
    int sync(Durability durability = SYNCED);

    // Rewrites one step of a stored job (the step must belong to a job).
    int update(Step &step);
    // Removes the job and its step records; 0 also when nothing was stored.
    int terminate(Job &job);

    // The next number (1, 2, ...), on disk before it is returned; never the
    // same twice for this queue, also across crashes. -1 on failure.
    int getCluster(Durability durability = SYNCED);
    // The last number handed out (0 when none ever was).
    int lastCluster();
    // Makes the numbers getCluster hands out from now on greater than
    // number. The counter never goes back, so numbers are never repeated.
    int setCluster(int number);
    // Releases a job queue key: removes whatever job and step records are
    // stored under it. Keys below 1 change nothing.
    int clearJobQueueKey(int key);

    // Live data as a percentage of the file size (100 for an empty file).
    int efficiency();
    // Bytes of the file pair.
    int64_t fileSize();
    // Syncs of the data file run for changes so far.
    uint64_t syncRounds() const { return _group.rounds(); }
    // Bytes of the live records (keys and values).
    int64_t dataSize();
    // Rewrites the pair without dead space (see SpoolDb::compress).
    int compress();

    // True while the queue's spool access is failing; when it is, the
    // call tries the files again (a write the size of the one that failed,
    // synced) and gives false once that works.
    bool error();

    const string &path() const { return _path; }

  protected:
    // Objects of the queues built on this class, stored (written or
    // replaced) under "<prefix>.<name>". Routed outside the lock.
    int storeObject(const char *prefix, const string &name, Context &obj, const char *function);
    int removeObject(const char *prefix, const string &name, const char *function);
    // Decodes every "<prefix>." record (accept decides which objects are
    // wanted) and, when all of them read back, hands each to deliver.
    // Count delivered, or -1.
    int scanObjects(const char *prefix, Element::Filter accept,
                    const std::function<void(Context *)> &deliver, const char *function);

  private:
    typedef SpoolDb::Bytes Bytes;
    struct Snapshot;

    // All under the lock.
    int ensureOpen();
    int loadState();
    int put(const string &key, const Bytes &value);
    // The size of a record now known (written or read).
    void learnSize(const string &key, size_t value_size);
    // Reads the records whose size is not known yet.
    int learnAllSizes();
    int drop(const string &key);
    int dropPrefix(const string &prefix);
    int fetchGeneration(const string &key, uint32_t &generation);
    int snapshot(const string &prefix, Snapshot &out);
    // Records the outcome of an access; true when the callback is due.
    bool settle(int rc, const char *function, size_t size);

    int finish(int rc, bool failed, const char *function);
    // Waits until the change of ticket is synced (see GroupSync); 0 or an
    // errno value. Called without the lock. With batched set and a
    // SpoolBatch open on the thread, the sync is left to the batch (whose
    // commit reports a failure through the error callback) and 0 returned at
    // once; the job-number counter is never batched.
    int commit(uint64_t ticket, Durability durability, const char *function, bool batched = true);
    // One sync of the data file for the group (GroupSync::SyncFunction).
    int syncRound(uint64_t &through, const char *function);
    int readJobs(std::vector<Job *> &jobs, const char *function);
    int updateJob(Job &job, const std::vector<FileCheck> *files, Durability durability,
                  const char *function);
    // The write of records over the stored job of queue key `key` (an
    // access of `size` bytes): under the lock, with the files open and the
    // job's record there, `write` is given its generation (REFUSED when the
    // job is not stored); the change is then committed as `durability`
    // asks. `failed` as settle reports it.
    template <class Write>
    int writeOverJob(int key, size_t size, Durability durability, const char *function,
                     bool &failed, Write write);

    SpoolDb _db;
    GroupSync _group;
    string _path;
    int _flags;
    int _mode;
    ErrorCallback _callback;
    void *_callback_arg;
    Semaphore _lock;
    bool _failing = false;
    size_t _failed_size = 0;
    int _last_number = 0;
    // The counter on disk (at least _last_number) and the ticket of the
    // change that wrote it.
    int _reserved = 0;
    uint64_t _reserved_ticket = 0;
    // Every record's name and size (key and value bytes); UNKNOWN_SIZE until
    // the record is first read or written. _data_size sums the known ones.
    static constexpr int64_t UNKNOWN_SIZE = -1;
    std::map<string, int64_t> _sizes;
    int64_t _data_size = 0;
    size_t _unknown_sizes = 0;
};

#endif
