// The spool records of a job queue as JobQueue.cpp and JobQueueRead.cpp
// write and read them: the framing of a record, its keys, the queue's lock
// and the peer rule suspended while a record is routed. Included by those
// files only.
#ifndef COREMZ_JOBQUEUERECORDS_H
#define COREMZ_JOBQUEUERECORDS_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Thread.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolDb.h"
#include "coremz/wire/MzStream.h"

namespace job_queue_records {

const char *const LOCK_NAME = "Job Queue Database";

// Record header: magic, then the generation, both big-endian words.
const uint32_t RECORD_MAGIC = 0x4d5a5131;
const size_t HEADER_SIZE = 8;

// A probe write is at least this big and at most this big.
const size_t PROBE_MIN = 1024;
const size_t PROBE_MAX = 4u * 1024 * 1024;

const char *const COUNTER_KEY = "cluster";
// Numbers put aside with one sync: the counter on disk runs this far ahead
// of the last number handed out, so most numbers need no sync of their
// own. A crash skips what was put aside and not handed out; a queue that
// is closed writes back the last number.
const int NUMBERS_PUT_ASIDE = 64;
const char *const PROBE_KEY = "probe";

typedef SpoolDb::Bytes Bytes;

// Spool records hold every setting whatever the peer of the calling thread
// knows: the peer-version rule is suspended while a record is routed.
class SpoolPeerScope {
  public:
    SpoolPeerScope() : _record(Thread::origin_thread ? Thread::origin_thread->current() : nullptr) {
        if (_record) {
            _saved = _record->current_machine;
            _record->current_machine = nullptr;
        }
    }
    ~SpoolPeerScope() {
        if (_record) _record->current_machine = _saved;
    }

  private:
    Thread *_record;
    Machine *_saved = nullptr;
};

class QueueLock {
  public:
    QueueLock(Semaphore &lock, const char *function) : _lock(lock), _function(function) {
        mz_write_lock(_lock, LOCK_NAME, _function);
    }
    ~QueueLock() { mz_unlock(_lock, LOCK_NAME, _function); }

  private:
    Semaphore &_lock;
    const char *_function;
};

inline void put_word(Bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline uint32_t get_word(const char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The object's full form; listMode is the merge mode its lists carry (0
// makes a reader replace a list's elements, 1 update and append).
inline bool encode_object(Element *obj, int listMode, Bytes &payload) {
    datum block{nullptr, 0};
    int ok;
    {
        SpoolPeerScope peer;
        MzStream out(&block, 0);
        out.setRouteFlag(JobQueue::SPOOL_ROUTE_FLAG);
        out.list_merge_mode = listMode;
        ok = Element::route_encode(out, obj) && out.endofrecord(1);
    }
    if (ok && block.dptr != nullptr) payload.assign(block.dptr, block.dptr + block.dsize);
    std::free(block.dptr);
    return ok && !payload.empty();
}

inline Bytes frame(uint32_t generation, const Bytes &payload) {
    Bytes out;
    out.reserve(HEADER_SIZE + payload.size());
    put_word(out, RECORD_MAGIC);
    put_word(out, generation);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline bool read_header(const Bytes &record, uint32_t &generation) {
    if (record.size() <= HEADER_SIZE || get_word(record.data()) != RECORD_MAGIC) return false;
    generation = get_word(record.data() + 4);
    return true;
}

// Decodes a record: into e when e is set, else as a new object that accept
// takes.
inline bool decode_object(const Bytes &record, Element *&e, Element::Filter accept) {
    uint32_t generation = 0;
    if (!read_header(record, generation)) return false;
    datum block{const_cast<char *>(record.data() + HEADER_SIZE),
                static_cast<int>(record.size() - HEADER_SIZE)};
    SpoolPeerScope peer;
    MzStream in(&block, 1);
    in.setRouteFlag(JobQueue::SPOOL_ROUTE_FLAG);
    return accept != nullptr ? Element::route_decode(in, e, accept) != 0
                             : Element::route_decode(in, e) != 0;
}

inline string job_key(int key) { return string("job.") + key; }
const char *const FILES_PREFIX = "files.";
inline string files_key(int key) { return string(FILES_PREFIX) + key; }
inline string step_prefix(int key) { return string("step.") + key + "."; }
inline string step_key(int key, int number) { return step_prefix(key) + number; }

// The queue key of a "<prefix><K>" record; 0 for any other name.
inline int record_number(const string &name, const char *prefix) {
    const char *p = name.data();
    size_t n = std::strlen(prefix);
    if (std::strncmp(p, prefix, n) != 0 || p[n] == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p + n, &end, 10);
    if (*end != '\0' || errno != 0 || v < 1 || v > INT_MAX) return 0;
    return static_cast<int>(v);
}

inline int job_record_number(const string &name) { return record_number(name, "job."); }

// A "files.<K>" record: the header, then a line per file, "<name> <size>
// <checksum>" (names of the spool hold no blank).
inline SpoolDb::Bytes encode_checks(const std::vector<JobQueue::FileCheck> &files) {
    string text;
    for (const JobQueue::FileCheck &f : files)
        text += string::format("%s %lld %u\n", f.name.data(), (long long)f.size, f.crc);
    return frame(0, SpoolDb::Bytes(text.data(), text.data() + text.length()));
}

inline bool decode_checks(const SpoolDb::Bytes &record, std::vector<JobQueue::FileCheck> &out) {
    uint32_t generation = 0;
    if (!read_header(record, generation)) return false;
    std::string text(record.data() + HEADER_SIZE, record.size() - HEADER_SIZE);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        char name[1024];
        long long size = -1;
        unsigned long crc = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%1023s %lld %lu%n", name, &size, &crc, &used) != 3 ||
            size_t(used) != line.size() || size < 0 || crc > 0xffffffffUL)
            return false;
        JobQueue::FileCheck f;
        f.name = name;
        f.size = size;
        f.crc = static_cast<uint32_t>(crc);
        out.push_back(f);
    }
    return !out.empty();
}

inline bool starts_with(const string &s, const string &prefix) {
    return s.length() >= prefix.length() &&
           std::strncmp(s.data(), prefix.data(), prefix.length()) == 0;
}

// Refusals of a request, as opposed to failures of the spool (errno values
// are all positive).
const int REFUSED = -1;

inline Element *accept_job(Element *e) { return dynamic_cast<Job *>(e); }

}  // namespace job_queue_records

#endif
