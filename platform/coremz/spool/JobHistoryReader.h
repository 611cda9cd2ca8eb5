// Reads the job history file back: one job per record, each job holding the
// one step whose end the record was written for (the accounting commands
// report from these). The file is framed by FileRecordStream; every record
// is decoded on its own from memory in the history route context, so a
// record that does not decode is skipped and the next one is read, while a
// file whose framing is broken (truncated by a crash, or not a history file
// at all) ends the reading there with an error, never with a crash or an
// allocation the file asked for.
//
//     JobHistoryReader r(path);
//     if (r.open() != 0) ...;
//     int status;
//     while (RefHolder<Job> job = RefHolder<Job>::adopt(r.next(status), "me")) { ... }
//     if (status < 0) ... r.error() ...
#ifndef COREMZ_JOBHISTORYREADER_H
#define COREMZ_JOBHISTORYREADER_H

#include <cstdint>
#include <string>

#include "coremz/runtime/string.h"

class FileDesc;
class FileRecordReader;
class Job;

class JobHistoryReader {
  public:
    explicit JobHistoryReader(const char *path);
    ~JobHistoryReader();
    JobHistoryReader(const JobHistoryReader &) = delete;
    JobHistoryReader &operator=(const JobHistoryReader &) = delete;

    // Opens the file for reading: 0, or -1 with errno set.
    int open();

    // The next record's job, with one reference for the caller (label
    // "JobHistoryReader"), or null: status 0 at the end of the file, -1 when
    // the rest of the file is damaged (reading stops; error() says why).
    // Records that hold no job are counted in skipped() and passed over.
    Job *next(int &status);

    int records() const { return _records; }
    int skipped() const { return _skipped; }
    const std::string &error() const { return _error; }

    // Decodes one framed record (as FileRecordReader gives it): the job
    // with one reference for the caller, or null.
    static Job *decodeRecord(const std::string &framed);

  private:
    string _path;
    FileDesc *_fd = nullptr;
    FileRecordReader *_reader = nullptr;
    int _records = 0;
    int _skipped = 0;
    std::string _error;
};

#endif
