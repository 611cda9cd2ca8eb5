/*
 * Appends XDR records to a file and reads them back one at a time. A writer calls beginRecord,
 * routes its data and calls endRecord, which flushes and syncs; on failure the file is cut back to
 * the offset beginRecord noted. The reader returns each record with its fragment marks still in
 * place, and stays stopped after an error or the end.
 */
#include "coremz/wire/FileRecordStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/debug.h"

FileRecordStream::FileRecordStream(FileDesc *fd, int owns, unsigned bufferSize)
    : MzStream(fd, owns, bufferSize, bufferSize), _file(fd) {
    encode();
}

FileRecordStream::~FileRecordStream() {}

int FileRecordStream::beginRecord() {
    if (_file == nullptr || get_fd() < 0) {
        _error = EBADF;
        return 0;
    }
    // A failed record is cut off from this offset on, so nothing else may append before endRecord.
    _start = _file->lseek(0, SEEK_END);
    if (_start < 0) {
        _error = errno;
        return 0;
    }
    return 1;
}

int FileRecordStream::endRecord() {
    if (_file == nullptr || get_fd() < 0) {
        _error = _error ? _error : EBADF;
        abandonRecord();
        return 0;
    }
    // Cleared so that a value found after a failure comes from this flush; if none is set, EIO
    // stands in.
    errno = 0;
    if (!endofrecord(TRUE) || get_fd() < 0) {
        _error = errno ? errno : EIO;
        abandonRecord();
        // abandonRecord restores the errno it found, which is 0 in the EIO case.
        errno = _error;
        return 0;
    }
    if (_file->sync() != 0) {
        _error = errno;
        abandonRecord();
        errno = _error;
        return 0;
    }
    // No record is open now, so a later abandonRecord leaves this one alone.
    _start = -1;
    return 1;
}

void FileRecordStream::abandonRecord() {
    if (_file == nullptr || _start < 0 || _file->fd() < 0) return;
    int e = errno;
    if (ftruncate(_file->fd(), _start) != 0)
        dprintfx(D_ALWAYS, "%s: cannot cut a partial record off fd %d: %s\n",
                 "FileRecordStream::abandonRecord", _file->fd(), strerror(errno));
    else
        _file->sync();
    _start = -1;
    errno = e;
}

FileRecordReader::FileRecordReader(FileDesc *fd, uint32_t maxRecord) : _fd(fd), _max(maxRecord) {
    if (_fd) _offset = _fd->lseek(0, SEEK_CUR);
    if (_offset < 0) _offset = 0;
}

int FileRecordReader::fail(const char *what) {
    _error = what;
    _done = true;
    return -1;
}

// Returns 1 when filled, 0 at the end of the file before the first byte, -1 on an error or a
// partial read.
int FileRecordReader::read_exact(char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = _fd->read(buf + got, len - got);
        if (n < 0) return -1;
        if (n == 0) return got == 0 ? 0 : -1;
        got += size_t(n);
    }
    _offset += off_t(len);
    return 1;
}

int FileRecordReader::next(std::string &framed) {
    framed.clear();
    if (_done) return _error.empty() ? 0 : -1;
    if (_fd == nullptr || _fd->fd() < 0) return fail("no file");
    bool last = false;
    while (!last) {
        char mark[4];
        int r = read_exact(mark, sizeof mark);
        // The end of the file is normal only before a record's first mark.
        if (r == 0 && framed.empty()) {
            _done = true;
            return 0;
        }
        if (r <= 0)
            return fail(r < 0 && errno != 0 ? "a record mark is cut off or unreadable"
                                            : "the file ends inside a record");
        // Big-endian: bytes 80 00 00 0C mean last fragment, 12 bytes. The uint8_t casts prevent
        // sign extension.
        uint32_t word = (uint32_t(uint8_t(mark[0])) << 24) | (uint32_t(uint8_t(mark[1])) << 16) |
                        (uint32_t(uint8_t(mark[2])) << 8) | uint32_t(uint8_t(mark[3]));
        last = (word & 0x80000000u) != 0;
        uint32_t len = word & 0x7fffffffu;
        struct stat st;
        if (fstat(_fd->fd(), &st) != 0) return fail("the file cannot be examined");
        off_t left = st.st_size - _offset;
        // Checked before the buffer grows, so a damaged length cannot cause a huge allocation.
        if (off_t(len) > left) return fail("a fragment is longer than the rest of the file");
        // The limit counts the marks too, and the 64-bit sum cannot wrap.
        if (uint64_t(framed.size()) + 4 + len > _max)
            return fail("a record is longer than the reader accepts");
        size_t at = framed.size();
        framed.append(mark, sizeof mark);
        framed.resize(at + sizeof mark + len);
        if (len > 0 && read_exact(&framed[at + sizeof mark], len) != 1)
            return fail("the file ends inside a record");
    }
    return 1;
}
