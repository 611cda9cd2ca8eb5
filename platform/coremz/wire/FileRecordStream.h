// XDR records in a file, framed as on a connection (the record marking of
// ONC RPC): a record is one or more fragments, each a 4-byte big-endian
// mark whose top bit is set on the record's last fragment and whose low 31
// bits give the fragment's length, then that many bytes. With the default
// 4096-byte buffer a fragment carries at most 4092 bytes.
//
// FileRecordStream appends records to a file opened for appending. Each
// record is written whole or not at all: endRecord sends the record and
// syncs the file to disk before it reports success, and a record that
// fails half-way (a full disk, an item that cannot be routed) is cut off
// again, so the file always ends on a record boundary and a later record
// is never glued to a broken one.
//
//     FileRecordStream out(fd);
//     out.beginRecord();
//     int ok = Element::route_encode(out, job) && out.endRecord();
//     if (!ok) out.abandonRecord();
//
// FileRecordReader reads the records of such a file back, one framed record
// at a time, without trusting the file: a mark that claims more bytes than
// the file still holds, or a record above the reader's bound, ends the
// reading as damaged before anything is allocated for it.
#ifndef COREMZ_FILERECORDSTREAM_H
#define COREMZ_FILERECORDSTREAM_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "coremz/wire/MzStream.h"

class FileDesc;

class FileRecordStream : public MzStream {
  public:
    // fd: a file open for writing with O_APPEND (not owned unless owns is
    // non-zero). The stream starts encoding.
    explicit FileRecordStream(FileDesc *fd, int owns = 0, unsigned bufferSize = BUFFER_SIZE);
    ~FileRecordStream() override;
    enum : unsigned { BUFFER_SIZE = 4096 };

    // Notes where the next record starts (the file's end). 1, or 0 when the
    // file cannot be sought.
    int beginRecord();
    // Ends the record, writes it and syncs the file. 1 on success; 0 on
    // failure, after which the partial record has been cut off (errno is
    // the failure's).
    int endRecord();
    // Cuts the file back to where the record began (after a failed route).
    // The stream cannot be used for records afterwards.
    void abandonRecord();
    // errno of the first failure (0: none).
    int lastError() const { return _error; }

  private:
    FileDesc *_file;
    off_t _start = -1;
    int _error = 0;
};

class FileRecordReader {
  public:
    // fd: a file open for reading, at the first record (not owned).
    explicit FileRecordReader(FileDesc *fd, uint32_t maxRecord = DEFAULT_MAX_RECORD);
    enum : uint32_t { DEFAULT_MAX_RECORD = 64u * 1024 * 1024 };

    // The next record with its marks, as a memory stream decodes it:
    // 1 a record, 0 the file ends on a record boundary, -1 the rest of the
    // file is not a whole record (truncated, a mark larger than the file or
    // the bound, a read error); error() says which. Reading stops at -1.
    int next(std::string &framed);
    const std::string &error() const { return _error; }
    // Where the next record starts (the offset of the damage after -1).
    off_t offset() const { return _offset; }

  private:
    int fail(const char *what);
    // Reads exactly len bytes at the current offset: 1, 0 at once at end of
    // file, -1 short or failed.
    int read_exact(char *buf, size_t len);

    FileDesc *_fd;
    uint32_t _max;
    off_t _offset = 0;
    bool _done = false;
    std::string _error;
};

#endif
