// One file sent or received over a record stream.
//
// On the stream a file is, in the current record: the sender's name for it
// (a string), its size in bytes (64-bit), then its bytes in pieces of at
// most CHUNK bytes, each an XDR counted block; the sender ends the record
// after the last piece. The receiver takes the size first and refuses a
// file above its bound before it writes anything; every piece must fit what
// is still owed, so nothing is allocated from what the peer claims. The
// received name is kept for messages only and is never used as a path: the
// receiver writes into the file it was given.
//
// The NetFile neither opens nor closes the descriptor; its owner does both.
#ifndef COREMZ_NETFILE_H
#define COREMZ_NETFILE_H

#include <cstdint>

#include "coremz/runtime/string.h"

class FileDesc;
class MzStream;

class NetFile {
  public:
    // name: the file's name on this side (sent as the file's name, used in
    // messages); fd: the open file to read from or write into; stream: the
    // connection.
    NetFile(const char *name, FileDesc *fd, MzStream *stream);
    NetFile(const NetFile &) = delete;
    NetFile &operator=(const NetFile &) = delete;
    virtual ~NetFile();

    // Sends the open file from its current offset to its end: the bytes
    // sent, or -1 on failure (errno set; the reason in lastError()). A file
    // that changes size while it is sent fails the send.
    int64_t send();
    // Receives one file into the open file: the bytes received, or -1 on
    // failure (errno set). The caller removes a partly written file.
    int64_t receive();

    // The same, throwing an MzError on failure (flags MzError::SOFT when the
    // connection failed rather than the file).
    void sendFile();
    void receiveFile();

    // Bytes moved by the last send or receive, also as decimal text.
    uint64_t bytes() const { return _bytes; }
    string bytesText() const;
    // The name the peer gave the file (after receive).
    const string &remoteName() const { return _remote_name; }
    const string &name() const { return _name; }
    // Why the last operation failed ("" after success).
    const string &lastError() const { return _error; }
    // True when the last failure was the connection's, not the file's.
    bool streamFailed() const { return _stream_failed; }

    // Largest file receive accepts.
    void setMaxSize(uint64_t bytes) { _max_size = bytes; }
    uint64_t maxSize() const { return _max_size; }

    enum : uint64_t { DEFAULT_MAX_SIZE = 4ULL * 1024 * 1024 * 1024 };
    enum { CHUNK = 64 * 1024, MAX_NAME = 4096 };

  private:
    int64_t fail(int err, bool stream, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void raise(const char *what);

    string _name;
    FileDesc *_fd;
    MzStream *_stream;
    string _remote_name;
    uint64_t _bytes = 0;
    uint64_t _max_size = DEFAULT_MAX_SIZE;
    string _error;
    bool _stream_failed = false;
};

#endif
