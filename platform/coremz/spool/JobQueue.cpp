/*
 * Keeps jobs, step changes, file checks, other objects and the job number counter as records of
 * one SpoolDb, with their sizes mirrored in memory. A change encodes its object, takes _lock,
 * opens the files if needed, writes and notes a ticket in _group. settle then judges the result
 * under the lock, and after unlocking, commit syncs the ticket and finish reports to the caller.
 * Scans copy records under the lock and decode them afterwards. A failed access abandons the open
 * database, so the next one reopens it and reloads the state.
 */
#include "coremz/spool/JobQueue.h"

#include "coremz/spool/JobQueueRecords.h"
#include "coremz/spool/SpoolBatch.h"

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

// Shared by all queues of the process; the constructor fills it just before it throws.
string JobQueue::err;
using namespace job_queue_records;

// The records a scan works from, copied under the lock and decoded outside
// it (so a scan callback may use the queue).
struct JobQueue::Snapshot {
    // Sorted by key, which is also the order in which a scan handles the records.
    std::map<string, Bytes> records;
};

// Ends in one of three ways: the queue is open, the queue exists but is marked as failing, or
// JobQueueOpenError is thrown.
JobQueue::JobQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg)
    : _path(path ? path : ""),
      _flags(flags),
      _mode(mode),
      _callback(callback),
      _callback_arg(arg),
      _lock(1, 0, 0) {
    // This one opening uses the caller's flags unchanged, so only here can O_CREAT make a new
    // queue.
    int rc = ensureOpen();
    // Later openings never create: a queue whose files disappeared must not
    // come back empty (its counter would start again).
    _flags &= ~(O_CREAT | O_TRUNC | O_EXCL);
    if (rc == 0) return;
    // Files that exist and can be opened but do not read as a queue, or a
    // pair of which a part is missing or empty: a damaged spool, which
    // start-up must report as such.
    int fd = ::open(SpoolDb::pagName(_path).data(), (flags & O_ACCMODE) | O_CLOEXEC);
    // The descriptor serves only as a test that the page file exists and can be opened, so it is
    // closed at once. EUCLEAN counts as damage even when that test fails.
    if (fd >= 0 || rc == EUCLEAN) {
        if (fd >= 0) ::close(fd);
        // The object stays usable in this state: error() can probe the queue later and clear the
        // mark.
        _failing = true;
        dprintfx(D_ALWAYS, "%s: the spool queue %s cannot be read, errno = %d (%s)\n",
                 __PRETTY_FUNCTION__, _path.data(), rc, std::strerror(rc));
        return;
    }
    err = string("Cannot open or create the spool queue ") + _path + ": " + std::strerror(rc);
    dprintfx(D_ALWAYS, "%s: %s\n", __PRETTY_FUNCTION__, err.data());
    throw JobQueueOpenError(err, rc);
}

JobQueue::~JobQueue() {
    // The stored counter may lie ahead of the numbers drawn. With 12 drawn and 20 stored, 12 is
    // written back so that the next opening goes on with 13. Without this step the numbers 13 to
    // 20 would be skipped, but none would be drawn twice.
    if (_db.isOpen() && _reserved > _last_number) {
        string text(_last_number);
        if (put(COUNTER_KEY, Bytes(text.data(), text.data() + text.length())) == 0) _db.sync();
    }
    _db.close();
}

// Called at the start of an access, with the lock held once the queue is constructed. After settle
// has abandoned the files, this is what brings them back.
int JobQueue::ensureOpen() {
    if (_db.isOpen()) return 0;
    int rc = _db.open(_path, _flags, _mode);
    // Closing after a failed load keeps the rule that an open database has its sizes and counter
    // loaded.
    if (rc == 0 && (rc = loadState()) != 0) _db.close();
    return rc;
}

// Rebuilds the in-memory state from the files. All fields are reset first because this also runs
// on a reopening, when they still describe the abandoned database.
int JobQueue::loadState() {
    _sizes.clear();
    _data_size = 0;
    _unknown_sizes = 0;
    _last_number = 0;
    _reserved = 0;
    _reserved_ticket = 0;
    std::vector<string> names;
    int rc = _db.keys(names);
    if (rc != 0) return rc;
    // Sizes are learnt as records are read (a start-up reads every job
    // record anyway); only the counter is read now.
    Bytes value;
    for (const string &name : names) {
        _sizes[name] = UNKNOWN_SIZE;
        _unknown_sizes++;
        if (name == COUNTER_KEY) {
            // The key was just listed, so a record that is not found means a damaged file, not an
            // empty queue.
            if ((rc = _db.fetch(name, value)) != 0) return rc == ENOENT ? EIO : rc;
            learnSize(name, value.size());
            string text(value.data(), static_cast<int>(value.size()));
            char *end = nullptr;
            // strtol reports an out-of-range value through errno but does not clear it on success,
            // so an old value would look like an error.
            errno = 0;
            // end stops at the first character that is no digit: for "12x" it points at the x, and
            // the check below refuses the counter.
            long v = std::strtol(text.data(), &end, 10);
            // A counter that does not read must not start again from 0.
            if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > INT_MAX) {
                dprintfx(D_ALWAYS, "%s: the number counter of %s is damaged\n", __PRETTY_FUNCTION__,
                         _path.data());
                return EIO;
            }
            _last_number = static_cast<int>(v);
            // Nothing is put aside yet, so the first number drawn writes the counter again.
            _reserved = _last_number;
        }
    }
    return 0;
}

// Keeps two sums in step with _sizes: _data_size adds up the known sizes, key plus value, and
// _unknown_sizes counts the entries still unknown. A 5 byte key with a 100 byte value counts 105;
// rewritten with 40 bytes, 105 is taken off and 45 added.
void JobQueue::learnSize(const string &key, size_t value_size) {
    int64_t size = key.length() + static_cast<int64_t>(value_size);
    auto it = _sizes.find(key);
    if (it != _sizes.end()) {
        if (it->second == UNKNOWN_SIZE)
            _unknown_sizes--;
        else
            _data_size -= it->second;
        it->second = size;
    } else {
        _sizes[key] = size;
    }
    _data_size += size;
}

// Reads the records whose size is still unknown. learnSize changes only the value of an existing
// entry here, so the loop over the map stays valid. Sizes learnt before a failure are kept.
int JobQueue::learnAllSizes() {
    Bytes value;
    for (auto &entry : _sizes) {
        if (_unknown_sizes == 0) break;
        if (entry.second != UNKNOWN_SIZE) continue;
        int rc = _db.fetch(entry.first, value);
        if (rc != 0) return rc == ENOENT ? EIO : rc;
        learnSize(entry.first, value.size());
    }
    return 0;
}

// The size is recorded only after the store succeeded. Nothing is synced here; that is left to the
// caller's ticket.
int JobQueue::put(const string &key, const Bytes &value) {
    int rc = _db.store(key, value);
    if (rc != 0) return rc;
    learnSize(key, value.size());
    return 0;
}

// A record that is already gone counts as dropped, so a removal can be repeated. Its size entry is
// still cleared in that case.
int JobQueue::drop(const string &key) {
    int rc = _db.remove(key);
    if (rc != 0 && rc != ENOENT) return rc;
    auto it = _sizes.find(key);
    if (it != _sizes.end()) {
        if (it->second == UNKNOWN_SIZE)
            _unknown_sizes--;
        else
            _data_size -= it->second;
        _sizes.erase(it);
    }
    return 0;
}

// Finds the keys in _sizes, where those with a common prefix lie next to each other. They are
// collected first because drop erases entries from the map being walked. The first failure ends
// the work with the remaining records in place.
int JobQueue::dropPrefix(const string &prefix) {
    std::vector<string> doomed;
    for (auto it = _sizes.lower_bound(prefix); it != _sizes.end() && starts_with(it->first, prefix);
         ++it)
        doomed.push_back(it->first);
    for (const string &key : doomed)
        if (int rc = drop(key)) return rc;
    return 0;
}

// ENOENT is passed on unchanged, so callers can tell a job that is not there from a record that is
// damaged, which gives EIO.
int JobQueue::fetchGeneration(const string &key, uint32_t &generation) {
    Bytes record;
    int rc = _db.fetch(key, record);
    if (rc != 0) return rc;
    if (!read_header(record, generation)) {
        dprintfx(D_ALWAYS, "%s: record \"%s\" of %s is damaged\n", __PRETTY_FUNCTION__, key.data(),
                 _path.data());
        return EIO;
    }
    return 0;
}

// Copies the records under a prefix into out and learns unknown sizes on the way, as the values
// are read anyway.
int JobQueue::snapshot(const string &prefix, Snapshot &out) {
    for (auto it = _sizes.lower_bound(prefix); it != _sizes.end(); ++it) {
        if (!starts_with(it->first, prefix)) break;
        Bytes value;
        int rc = _db.fetch(it->first, value);
        if (rc != 0) return rc == ENOENT ? EIO : rc;
        if (it->second == UNKNOWN_SIZE) {
            _unknown_sizes--;
            it->second = it->first.length() + static_cast<int64_t>(value.size());
            _data_size += it->second;
        }
        out.records[it->first] = value;
    }
    return 0;
}

// Runs under the lock after an access and returns true when finish has to report a failure.
// Success clears the failing mark.
bool JobQueue::settle(int rc, const char *function, size_t size) {
    if (rc == 0) {
        _failing = false;
        return false;
    }
    // REFUSED is an answer of the queue, such as a key already in use, not a fault of the files,
    // so the database stays open.
    if (rc == REFUSED) return false;
    // Logged once for a run of failures; the mark stays set until an access or a probe succeeds.
    if (!_failing)
        dprintfx(D_ALWAYS, "%s: spool access to %s failed, errno = %d (%s)\n", function,
                 _path.data(), rc, std::strerror(rc));
    _failing = true;
    // error() later writes a probe of about this size, since a small record might fit where the
    // failed one did not.
    _failed_size = size;
    // The next access opens the files afresh: whatever the failed call left
    // in memory is dropped, and so is what it left half written on disk.
    _db.abandon();
    return true;
}

// Called without the lock, so the callback may use the queue. errno is set after the callback,
// which could change it; for REFUSED the caller has set it already.
int JobQueue::finish(int rc, bool failed, const char *function) {
    if (failed && _callback != nullptr) _callback(_callback_arg, function);
    if (rc != 0 && rc != REFUSED) errno = rc;
    return rc == 0 ? 0 : -1;
}

// The job's record as it is stored; false (logged, errno EINVAL) when the
// job has no queue key or cannot be encoded.
static bool job_payload(Job &job, const char *fn, Bytes &payload) {
    if (job.queue_key >= 1 && encode_object(&job, 1, payload)) return true;
    dprintfx(D_ALWAYS, "%s: job %s (queue key %d) cannot be stored\n", fn, job.id().data(),
             job.queue_key);
    errno = EINVAL;
    return false;
}

// Writes the whole job under its queue key. With isNew set, a key that already holds a job is
// refused with EEXIST; otherwise the old record is replaced.
int JobQueue::store(Job &job, int isNew, Durability durability) {
    // The name the spool error reports, whatever the parameters.
    const char *fn = "int JobQueue::store(Job&, int)";
    int key = job.queue_key;
    Bytes payload;
    // Encoding is done before the lock is taken, so a job that cannot be encoded touches nothing
    // in the queue.
    if (!job_payload(job, fn, payload)) return -1;
    int rc, refused_errno = 0;
    bool failed;
    uint64_t ticket = 0;
    size_t size = payload.size() + HEADER_SIZE;
    {
        QueueLock hold(_lock, fn);
        uint32_t generation = 0;
        rc = ensureOpen();
        if (rc == 0) {
            rc = fetchGeneration(job_key(key), generation);
            if (rc == 0 && isNew) {
                refused_errno = EEXIST;
                rc = REFUSED;
            } else if (rc == 0 || rc == ENOENT) {
                if (rc == ENOENT) generation = 0;
                // The generation rises with each write of the job record: a first store gives 1,
                // and a job stored at 4 becomes 5.
                rc = put(job_key(key), frame(generation + 1, payload));
                // The new job record replaces the separate step records written since the last
                // one. A step record left behind here would still carry the older generation, 4
                // against 5.
                if (rc == 0) rc = dropPrefix(step_prefix(key));
                // A ticket of 0 stands for no change, so refused and failed calls skip the commit
                // below.
                if (rc == 0) ticket = _group.note();
            }
        }
        failed = settle(rc, fn, size);
    }
    // Must come after the lock is released, as syncRound takes it again. With DEFERRED the change
    // waits for a later sync.
    if (ticket != 0 && durability != DEFERRED && (rc = commit(ticket, durability, fn)) != 0)
        failed = true;
    if (rc == REFUSED) {
        dprintfx(D_ALWAYS, "%s: queue key %d of job %s already holds a job\n", fn, key,
                 job.id().data());
        // Set after the logging, which might alter errno; finish leaves it alone for REFUSED.
        errno = refused_errno;
    } else if (rc == 0 && dprintf_flag_is_set(D_SPOOL)) {
        dprintfx(D_SPOOL, "%s: job %s stored under queue key %d\n", fn, job.id().data(), key);
    }
    return finish(rc, failed, fn);
}

int JobQueue::update(Job &job, Durability durability) {
    // The name the spool error reports, whatever the parameters.
    return updateJob(job, nullptr, durability, "int JobQueue::update(Job&)");
}

int JobQueue::update(Job &job, const std::vector<FileCheck> &files, Durability durability) {
    return updateJob(job, &files, durability, "int JobQueue::update(Job&)");
}

// The common path of the job and step updates. write runs under the lock with the generation of
// the stored job and returns 0 or an error; it is not called when the job has no record.
template <class Write>
int JobQueue::writeOverJob(int key, size_t size, Durability durability, const char *fn,
                           bool &failed, Write write) {
    int rc;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, fn);
        uint32_t generation = 0;
        rc = ensureOpen();
        if (rc == 0) {
            rc = fetchGeneration(job_key(key), generation);
            if (rc == ENOENT) {
                // Turning ENOENT into REFUSED keeps settle from treating an absent job as a spool
                // failure and abandoning the files.
                rc = REFUSED;
            } else if (rc == 0) {
                rc = write(generation);
                if (rc == 0) ticket = _group.note();
            }
        }
        failed = settle(rc, fn, size);
    }
    if (ticket != 0 && durability != DEFERRED && (rc = commit(ticket, durability, fn)) != 0)
        failed = true;
    return rc;
}

int JobQueue::updateJob(Job &job, const std::vector<FileCheck> *files, Durability durability,
                        const char *fn) {
    int key = job.queue_key;
    Bytes payload;
    if (!job_payload(job, fn, payload)) return -1;
    Bytes checks;
    // Without a list, or with an empty one, the checks already stored for the job stay as they
    // are.
    if (files && !files->empty()) checks = encode_checks(*files);
    bool failed;
    int rc = writeOverJob(key, payload.size() + checks.size() + HEADER_SIZE, durability, fn, failed,
                          [&](uint32_t generation) {
                              // The checks first: the job record never reads
                              // back without them.
                              int put_rc = checks.empty() ? 0 : put(files_key(key), checks);
                              if (put_rc == 0)
                                  put_rc = put(job_key(key), frame(generation + 1, payload));
                              return put_rc == 0 ? dropPrefix(step_prefix(key)) : put_rc;
                          });
    if (rc == REFUSED) {
        dprintfx(D_SPOOL, "%s: job %s is not in %s, not updated\n", fn, job.id().data(),
                 _path.data());
        errno = ENOENT;
    }
    return finish(rc, failed, fn);
}

// Gives the checks of all jobs by queue key, or none: a single damaged record clears out and fails
// the call with EIO.
int JobQueue::fileChecks(std::map<int, std::vector<FileCheck>> &out) {
    const char *fn = __PRETTY_FUNCTION__;
    out.clear();
    Snapshot snap;
    int rc;
    bool failed;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        if (rc == 0) rc = snapshot(FILES_PREFIX, snap);
        failed = settle(rc, fn, PROBE_MIN);
    }
    if (rc != 0) return finish(rc, failed, fn);
    for (auto &r : snap.records) {
        int key = record_number(r.first, FILES_PREFIX);
        std::vector<FileCheck> checks;
        if (key == 0 || !decode_checks(r.second, checks)) {
            dprintfx(D_ALWAYS, "%s: record \"%s\" of %s is damaged\n", fn, r.first.data(),
                     _path.data());
            out.clear();
            errno = EIO;
            return -1;
        }
        out[key] = std::move(checks);
    }
    return 0;
}

// The removal is noted but not committed here. It reaches the disk with the next sync of the
// queue, so after a crash the checks may be there again.
int JobQueue::forgetFileChecks(int key) {
    const char *fn = __PRETTY_FUNCTION__;
    if (key < 1) return 0;
    int rc;
    bool failed;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        // Skips the database when the key has no checks, so such a call makes no change and notes
        // none.
        if (rc == 0 && _sizes.count(files_key(key))) {
            rc = drop(files_key(key));
            if (rc == 0) _group.note();
        }
        failed = settle(rc, fn, PROBE_MIN);
    }
    return finish(rc, failed, fn);
}

int JobQueue::sync(Durability durability) {
    const char *fn = __PRETTY_FUNCTION__;
    // The latest ticket covers all changes noted so far, including deferred ones. DEFERRED would
    // leave nothing to do, so it is raised to SYNCED.
    int rc = commit(_group.noted(), durability == DEFERRED ? SYNCED : durability, fn);
    if (rc == 0) SpoolDb::fault("synced", _path, string());
    return finish(rc, rc != 0, fn);
}

// Stores a single step next to its job instead of rewriting the whole job record. A step without a
// job gets key 0 and is refused with EINVAL.
int JobQueue::update(Step &step) {
    const char *fn = __PRETTY_FUNCTION__;
    Job *job = step.job();
    int key = job ? job->queue_key : 0;
    Bytes payload;
    if (key < 1 || !encode_object(&step, 0, payload)) {
        dprintfx(D_ALWAYS, "%s: step %s cannot be stored\n", fn, step.id().data());
        errno = EINVAL;
        return -1;
    }
    bool failed;
    int rc = writeOverJob(key, payload.size() + HEADER_SIZE, SYNCED, fn, failed,
                          [&](uint32_t generation) {
                              // The step takes the job's present generation, not the next one,
                              // which ties it to that job record. With the job at 5 the step is
                              // written with 5; the next job update writes 6 and drops it.
                              return put(step_key(key, step.number), frame(generation, payload));
                          });
    if (rc == REFUSED) {
        dprintfx(D_SPOOL, "%s: the job of step %s is not in %s, not updated\n", fn,
                 step.id().data(), _path.data());
        errno = ENOENT;
    }
    return finish(rc, failed, fn);
}

int JobQueue::terminate(Job &job) {
    if (job.queue_key < 1) {
        errno = EINVAL;
        return -1;
    }
    return clearJobQueueKey(job.queue_key) < 0 ? -1 : 0;
}

int JobQueue::clearJobQueueKey(int key) {
    const char *fn = __PRETTY_FUNCTION__;
    // Keys start at 1, so there is nothing to clear and the call succeeds.
    if (key < 1) return 0;
    int rc;
    bool failed;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        // The job record goes first: step records left by a crash in
        // between belong to no job and are never read back.
        if (rc == 0) rc = drop(job_key(key));
        if (rc == 0) rc = dropPrefix(step_prefix(key));
        if (rc == 0 && _sizes.count(files_key(key))) rc = drop(files_key(key));
        // drop accepts missing records, so clearing an empty key is noted and synced as well.
        if (rc == 0) ticket = _group.note();
        failed = settle(rc, fn, PROBE_MIN);
    }
    if (ticket != 0 && (rc = commit(ticket, SYNCED, fn)) != 0) failed = true;
    if (rc == 0 && dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "%s: queue key %d cleared in %s\n", fn, key, _path.data());
    return finish(rc, failed, fn);
}

// Draws the next job number. The counter on file is an upper bound: if NUMBERS_PUT_ASIDE were 10,
// a draw after 40 would store 50, and 41 to 50 would then be handed out without another write.
// After a crash numbers may be skipped, but not repeated.
int JobQueue::getCluster(Durability durability) {
    // The name the spool error reports, whatever the parameters.
    const char *fn = "int JobQueue::getCluster()";
    int rc, number = -1;
    bool failed;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        if (rc == 0 && _last_number == INT_MAX) rc = EOVERFLOW;
        if (rc == 0 && _last_number >= _reserved) {
            // Compares by subtracting, because adding to a number close to INT_MAX would overflow.
            int upto = _last_number > INT_MAX - NUMBERS_PUT_ASIDE
                           ? INT_MAX
                           : _last_number + NUMBERS_PUT_ASIDE;
            string text(upto);
            rc = put(COUNTER_KEY, Bytes(text.data(), text.data() + text.length()));
            if (rc == 0) {
                _reserved = upto;
                _reserved_ticket = _group.note();
            }
        }
        // Never drawn twice, even when the sync below fails; handed out
        // only once the counter that covers it is on disk (unless the
        // caller defers that).
        if (rc == 0) {
            // A draw that wrote nothing still waits for the write that covers its number, which
            // another caller may have made and not yet synced.
            ticket = _reserved_ticket;
            number = ++_last_number;
        }
        failed = settle(rc, fn, PROBE_MIN);
    }
    // Passes false for batched because the number is returned right away, so its sync cannot be
    // left to the end of a batch.
    if (ticket != 0 && durability != DEFERRED &&
        (rc = commit(ticket, durability, fn, false)) != 0) {
        failed = true;
        // The numbers put aside with that sync are not used: the next one
        // puts aside again.
        QueueLock hold(_lock, fn);
        // If another write has put numbers aside in the meantime, the ticket differs and that
        // newer range stays valid.
        if (_reserved_ticket == ticket) _reserved = _last_number;
    }
    if (finish(rc, failed, fn) < 0) return -1;
    return number;
}

// Answers from memory and does not open the files.
int JobQueue::lastCluster() {
    QueueLock hold(_lock, __PRETTY_FUNCTION__);
    return _last_number;
}

// Only raises the counter; an equal or lower number succeeds without a change. With 12 drawn and
// 20 put aside, 15 changes memory alone, while 30 is written to the file first.
int JobQueue::setCluster(int number) {
    const char *fn = __PRETTY_FUNCTION__;
    int rc;
    bool failed;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        if (rc == 0 && number > _last_number) {
            if (number > _reserved) {
                string text(number);
                rc = put(COUNTER_KEY, Bytes(text.data(), text.data() + text.length()));
                if (rc == 0) {
                    _reserved = number;
                    _reserved_ticket = _group.note();
                }
            }
            if (rc == 0) {
                ticket = _reserved_ticket;
                _last_number = number;
            }
        }
        failed = settle(rc, fn, PROBE_MIN);
    }
    if (ticket != 0 && (rc = commit(ticket, SYNCED, fn, false)) != 0) failed = true;
    return finish(rc, failed, fn);
}

// One sync on behalf of the tickets up to through, which is set on failure too so that _group
// knows whom the result concerns.
int JobQueue::syncRound(uint64_t &through, const char *function) {
    int fd = -1, rc;
    {
        QueueLock hold(_lock, function);
        // Every change noted so far is in the file: the sync covers them.
        through = _group.noted();
        rc = ensureOpen();
        if (rc == 0) rc = SpoolDb::fault("sync", _path, string());
        if (rc == 0 && (fd = _db.dataDescriptor()) < 0) rc = errno;
        if (rc != 0) {
            // settle abandons the database, so all changes noted up to now share this failure.
            through = _group.noted();
            settle(rc, function, PROBE_MIN);
            return rc;
        }
    }
    // Outside the lock: the writers of the next group go on meanwhile.
    rc = SpoolDb::syncDescriptor(fd);
    ::close(fd);
    // The lock is taken again because settle changes shared state. Its result is not needed: the
    // callers of commit mark the failure themselves.
    if (rc != 0) {
        QueueLock hold(_lock, function);
        // Changes made while the sync ran may share the pages it lost.
        through = _group.noted();
        settle(rc, function, PROBE_MIN);
    }
    return rc;
}

// Waits until the change behind the ticket is on disk. Inside a batch it may return 0 before that,
// with the sync still to come.
int JobQueue::commit(uint64_t ticket, Durability durability, const char *function, bool batched) {
    // In a batch the sync is the batch's, run before it answers anything;
    // the latest ticket covers the queue's earlier ones.
    if (batched && SpoolBatch::defer(this, [this, ticket, function](bool yield) {
            // Passing false for batched keeps the postponed call from deferring itself again.
            int rc = commit(ticket, yield ? SYNCED_YIELDING : SYNCED, function, false);
            // The caller was already told 0, so a failure of the postponed sync reaches the error
            // callback from here.
            if (rc != 0) finish(rc, true, function);
            return rc;
        }))
        return 0;
    int rc = _group.wait(
        ticket, [this, function](uint64_t &through) { return syncRound(through, function); },
        durability == SYNCED_YIELDING);
    if (rc != 0 && dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "%s: a change to %s was not synced, errno = %d\n", function, _path.data(),
                 rc);
    return rc;
}

// The share of the file taken up by records, in percent: 300 bytes of data in a file of 1200 give
// 25. An empty or closed file counts as 100.
int JobQueue::efficiency() {
    int64_t file = fileSize(), data = dataSize();
    if (file <= 0) return 100;
    int64_t percent = data * 100 / file;
    // The two sizes are read under separate locks and may belong to different moments, so the
    // result is capped.
    return static_cast<int>(std::min<int64_t>(percent, 100));
}

int64_t JobQueue::fileSize() {
    QueueLock hold(_lock, __PRETTY_FUNCTION__);
    return _db.isOpen() ? _db.fileSize() : 0;
}

// The first call can be slow, as it reads the records of unknown size under the lock. If one
// cannot be read, the sum of the known sizes is returned.
int64_t JobQueue::dataSize() {
    QueueLock hold(_lock, __PRETTY_FUNCTION__);
    if (_unknown_sizes > 0 && _db.isOpen() && learnAllSizes() != 0)
        dprintfx(D_ALWAYS, "%s: the sizes of the records of %s cannot all be read\n",
                 __PRETTY_FUNCTION__, _path.data());
    return _data_size;
}

int JobQueue::compress() {
    const char *fn = __PRETTY_FUNCTION__;
    int rc;
    bool failed;
    int64_t before = 0, after = 0;
    {
        QueueLock hold(_lock, fn);
        rc = ensureOpen();
        if (rc == 0) {
            before = _db.fileSize();
            rc = _db.compress();
            after = _db.fileSize();
        }
        // The data size, limited to PROBE_MAX, is the size a later probe should try after a failed
        // compression.
        failed = settle(rc, fn, static_cast<size_t>(std::min<int64_t>(_data_size, PROBE_MAX)));
    }
    if (rc == 0 && dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "%s: %s compressed from %lld to %lld bytes\n", fn, _path.data(),
                 static_cast<long long>(before), static_cast<long long>(after));
    return finish(rc, failed, fn);
}

// Tells whether the queue is still failing. A failing queue is tested with a real write, so this
// call can also bring it back into use.
bool JobQueue::error() {
    QueueLock hold(_lock, __PRETTY_FUNCTION__);
    if (!_failing) return false;
    size_t size = std::min(std::max(_failed_size, PROBE_MIN), PROBE_MAX);
    int rc = ensureOpen();
    if (rc == 0) rc = put(PROBE_KEY, Bytes(size, 'p'));
    // The first sync proves that the probe reached the disk, the second one that its removal did.
    if (rc == 0) rc = _db.sync();
    if (rc == 0) rc = drop(PROBE_KEY);
    if (rc == 0) rc = _db.sync();
    if (rc == 0) {
        _failing = false;
        dprintfx(D_ALWAYS, "%s: the spool queue %s can be used again\n", __PRETTY_FUNCTION__,
                 _path.data());
    } else {
        // Drops whatever the failed probe left open, so the next call starts from fresh files.
        _db.abandon();
    }
    return _failing;
}

int JobQueue::storeObject(const char *prefix, const string &object_name, Context &obj,
                          const char *function) {
    string name = string(prefix) + "." + object_name;
    Bytes payload;
    if (!encode_object(&obj, 1, payload)) {
        dprintfx(D_ALWAYS, "%s: %s cannot be stored\n", function, name.data());
        errno = EINVAL;
        return -1;
    }
    int rc;
    bool failed;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, function);
        rc = ensureOpen();
        // Generation 0 for all such objects: they have no step records to match, and an existing
        // object of the same name is replaced.
        if (rc == 0) rc = put(name, frame(0, payload));
        if (rc == 0) ticket = _group.note();
        failed = settle(rc, function, payload.size() + HEADER_SIZE);
    }
    if (ticket != 0 && (rc = commit(ticket, SYNCED, function)) != 0) failed = true;
    return finish(rc, failed, function);
}

// Removing an object that is not stored succeeds, because drop accepts a missing record.
int JobQueue::removeObject(const char *prefix, const string &object_name, const char *function) {
    string name = string(prefix) + "." + object_name;
    int rc;
    bool failed;
    uint64_t ticket = 0;
    {
        QueueLock hold(_lock, function);
        rc = ensureOpen();
        if (rc == 0) rc = drop(name);
        if (rc == 0) ticket = _group.note();
        failed = settle(rc, function, PROBE_MIN);
    }
    if (ticket != 0 && (rc = commit(ticket, SYNCED, function)) != 0) failed = true;
    return finish(rc, failed, function);
}

// Returns the number of objects delivered, or -1. All records are decoded before the first
// delivery, so deliver sees the complete set or nothing.
int JobQueue::scanObjects(const char *prefix, Element::Filter accept,
                          const std::function<void(Context *)> &deliver, const char *function) {
    Snapshot snap;
    // The dot belongs to the prefix: a scan for "ab" must not pick up the record "abc.x".
    string start = string(prefix) + ".";
    int rc;
    bool failed;
    {
        QueueLock hold(_lock, function);
        rc = ensureOpen();
        if (rc == 0) rc = snapshot(start, snap);
        failed = settle(rc, function, PROBE_MIN);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: the spool queue %s cannot be read, errno = %d (%s)\n", function,
                 _path.data(), rc, std::strerror(rc));
        finish(rc, failed, function);
        return -1;
    }
    std::vector<Context *> objects;
    for (auto &r : snap.records) {
        Element *made = nullptr;
        Context *obj = nullptr;
        // A record that decodes to something other than a Context leaves obj null and is treated
        // as unreadable.
        if (decode_object(r.second, made, accept)) obj = dynamic_cast<Context *>(made);
        if (obj == nullptr) {
            Element::discard(made);
            dprintfx(D_ALWAYS,
                     "%s: record \"%s\" of %s cannot be read; the queue is not read back\n",
                     function, r.first.data(), _path.data());
            // The objects decoded so far have not been handed to anyone, so they are discarded
            // here.
            for (Context *c : objects) Element::discard(c);
            return -1;
        }
        objects.push_back(obj);
    }
    // From here the objects are the callback's concern; this method does not discard them.
    for (Context *c : objects) deliver(c);
    return static_cast<int>(objects.size());
}
