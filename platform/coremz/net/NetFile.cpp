/*
 * Moves one file between an open descriptor and a record stream. Both directions follow the same
 * order: name, size, then pieces that each carry their own length. They clear the results of the
 * previous run first, and failures go through one helper that records whether the file or the
 * connection was at fault. The throwing forms run the same code and turn that record into an
 * exception.
 */
#include "coremz/net/NetFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

NetFile::NetFile(const char *name, FileDesc *fd, MzStream *stream)
    : _name(name ? name : ""), _fd(fd), _stream(stream) {}

NetFile::~NetFile() {}

string NetFile::bytesText() const { return string(static_cast<unsigned long long>(_bytes)); }

// errno is set last because the formatting could change it. The result is always -1, so callers
// can record a failure and return in one statement.
int64_t NetFile::fail(int err, bool stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _error.vsprintf(fmt, ap);
    va_end(ap);
    _stream_failed = stream;
    errno = err;
    return -1;
}

int64_t NetFile::send() {
    _bytes = 0;
    _error = "";
    _stream_failed = false;
    if (!_fd || _fd->fd() < 0 || !_stream) return fail(EBADF, false, "no open file or no stream");
    struct stat st;
    if (fstat(_fd->fd(), &st) != 0)
        return fail(errno, false, "cannot examine %s: %s", _name.data(), strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, false, "%s is not a regular file", _name.data());
    off_t at = _fd->lseek(0, SEEK_CUR);
    if (at < 0) at = 0;
    // A 1000-byte file at offset 400 gives 600. At or past the end the size is 0 and no piece
    // follows; comparing first keeps the unsigned value from wrapping.
    uint64_t size = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;

    _stream->encode();
    string name = _name;
    if (!_stream->route(name) || !_stream->route(size))
        return fail(EPIPE, true, "cannot send the name and size of %s", _name.data());
    std::vector<char> buf(CHUNK);
    uint64_t sent = 0;
    while (sent < size) {
        uint64_t want = size - sent < uint64_t(CHUNK) ? size - sent : uint64_t(CHUNK);
        ssize_t n = _fd->read(buf.data(), size_t(want));
        if (n < 0) return fail(errno, false, "cannot read %s: %s", _name.data(), strerror(errno));
        // The size is already announced, so an early end cannot pass as a shorter file.
        if (n == 0) return fail(EIO, false, "%s became shorter while it was sent", _name.data());
        int len = int(n);
        if (!_stream->route(len) || !mz_xdr_opaque(_stream->xdrs(), buf.data(), u_int(len)))
            return fail(EPIPE, true, "cannot send the contents of %s", _name.data());
        sent += uint64_t(n);
        _bytes = sent;
    }
    if (!_stream->endofrecord(TRUE))
        return fail(EPIPE, true, "cannot send the end of %s", _name.data());
    dprintfx(D_FULLDEBUG, "NetFile: sent %s, %llu bytes.\n", _name.data(),
             static_cast<unsigned long long>(sent));
    return int64_t(sent);
}

int64_t NetFile::receive() {
    _bytes = 0;
    _error = "";
    _stream_failed = false;
    _remote_name = "";
    if (!_fd || _fd->fd() < 0 || !_stream) return fail(EBADF, false, "no open file or no stream");
    _stream->decode();
    string remote;
    uint32_t bound = _stream->maxItemSize();
    // The smaller bound is for the name only and is lifted before the result is checked, so a
    // failure does not leave it on the stream.
    _stream->setMaxItemSize(MAX_NAME);
    int ok = _stream->route(remote);
    _stream->setMaxItemSize(bound);
    uint64_t size = 0;
    if (!ok || !_stream->route(size))
        return fail(EPROTO, true, "cannot receive the name and size of %s", _name.data());
    _remote_name = remote;
    if (size > _max_size)
        return fail(EFBIG, true, "%s would be %llu bytes, more than the %llu allowed", _name.data(),
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(_max_size));
    std::vector<char> buf(CHUNK);
    uint64_t got = 0;
    while (got < size) {
        int len = 0;
        if (!_stream->route(len))
            return fail(EPROTO, true, "the contents of %s broke off", _name.data());
        // The sign is tested before the cast, which would turn -4 into a huge number. A zero
        // length would bring the loop no nearer its end. With 10 bytes owed, a piece of 20 is
        // refused before buf is filled.
        if (len <= 0 || len > CHUNK || uint64_t(len) > size - got)
            return fail(EPROTO, true, "a piece of %s has a bad length (%d)", _name.data(), len);
        if (!mz_xdr_opaque(_stream->xdrs(), buf.data(), u_int(len)))
            return fail(EPROTO, true, "the contents of %s broke off", _name.data());
        // A short write is a failure too; it may leave errno at 0, and the caller then gets EIO.
        if (_fd->write(buf.data(), size_t(len)) != ssize_t(len))
            return fail(errno ? errno : EIO, false, "cannot write %s: %s", _name.data(),
                        strerror(errno));
        got += uint64_t(len);
        _bytes = got;
    }
    return int64_t(got);
}

void NetFile::raise(const char *what) {
    throw MzError(_stream_failed ? MzError::SOFT : 0, MzError::ERROR, nullptr, 60, 20,
                  "%1$s: Cannot %2$s the file %3$s: %4$s.\n", dprintf_command(), what, _name.data(),
                  _error.data());
}

void NetFile::sendFile() {
    // Zero is a success: the result for an empty file.
    if (send() < 0) raise("send");
}

void NetFile::receiveFile() {
    if (receive() < 0) raise("receive");
}
