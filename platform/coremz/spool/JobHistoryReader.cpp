/*
 * Steps through a history file and turns its framed records into Job objects. open() sets a
 * FileRecordReader on the descriptor, next() pulls one record's bytes from it, and decodeRecord()
 * decodes them from memory without touching the reader's state. Because next() loops past records
 * without a job, a null result means the end (status 0), or damage or a file that is not open
 * (status -1).
 */
#include "coremz/spool/JobHistoryReader.h"

#include <fcntl.h>

#include <cerrno>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ThreadPeerScope.h"

namespace {

bool job_type_only(int type) { return type == MZ_Job; }

Element *keep_job(Element *e) { return dynamic_cast<Job *>(e) ? e : nullptr; }

}  // namespace

JobHistoryReader::JobHistoryReader(const char *path) : _path(path ? path : "") {}

JobHistoryReader::~JobHistoryReader() {
    delete _reader;
    delete _fd;
}

int JobHistoryReader::open() {
    // The reader goes before the descriptor it was built on. It is also set to null, so that
    // next() after a failed reopen reports an error instead of using a deleted reader.
    delete _reader;
    _reader = nullptr;
    delete _fd;
    _fd = FileDesc::open(_path.data(), O_RDONLY);
    if (_fd == nullptr) {
        _error = "cannot open the file";
        return -1;
    }
    _reader = new FileRecordReader(_fd);
    _error.clear();
    return 0;
}

Job *JobHistoryReader::decodeRecord(const std::string &framed) {
    if (framed.empty()) return nullptr;
    // The block points into framed, which therefore has to outlive the decoding.
    datum block{const_cast<char *>(framed.data()), static_cast<int>(framed.size())};
    NoPeerScope scope;
    MzStream in(&block, 1);
    in.setRouteFlag(Step::HISTORY_ROUTE_FLAG);
    Element *e = nullptr;
    if (!Element::route_decode(in, e, &job_type_only, &keep_job) || e == nullptr) {
        // A failed decode can still leave an object in e, which nobody else would free.
        if (e) Element::discard(e);
        return nullptr;
    }
    Job *job = dynamic_cast<Job *>(e);
    if (job == nullptr) {
        Element::discard(e);
        return nullptr;
    }
    job->get_ref("JobHistoryReader");
    return job;
}

Job *JobHistoryReader::next(int &status) {
    status = -1;
    if (_reader == nullptr) {
        // Keeps the message of a failed open() if there is one.
        if (_error.empty()) _error = "the file is not open";
        return nullptr;
    }
    for (;;) {
        std::string framed;
        int r = _reader->next(framed);
        if (r == 0) {
            status = 0;
            return nullptr;
        }
        if (r < 0) {
            _error = _reader->error();
            dprintfx(D_ALWAYS, "%s: history file %s is damaged at offset %lld: %s.\n",
                     "JobHistoryReader::next", _path.data(), (long long)_reader->offset(),
                     _error.c_str());
            return nullptr;
        }
        if (Job *job = decodeRecord(framed)) {
            _records++;
            status = 1;
            return job;
        }
        _skipped++;
        dprintfx(D_ALWAYS, "%s: a record of history file %s holds no job; skipped.\n",
                 "JobHistoryReader::next", _path.data());
    }
}
