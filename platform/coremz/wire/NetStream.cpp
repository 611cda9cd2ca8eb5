/*
 * Carries typed values over XDR records, on a connection or in a memory block, with the same route
 * calls for writing and reading. The library's record operations are replaced by wrappers in a
 * table held by the stream; they note unfinished output and serve bytes read ahead before the
 * library's own. The route methods first try to work directly in the record's buffer and otherwise
 * call the library, which comes back through the wrappers. Underneath, FileRead and FileWrite move
 * whole buffers to or from the descriptor or the block. A reader must skip to a record before its
 * first item.
 */
#include "coremz/wire/NetStream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ReadSink.h"
#include "coremz/wire/StreamPeek.h"

// The value travels as two 4-byte words, high word first, the same layout that route(int64_t &)
// reads and writes by hand in the buffer.
bool_t mz_linux_xdr_int64_t(XDR *xdrs, int64_t *value) { return xdr_int64_t(xdrs, value); }

bool_t mz_xdr_opaque(XDR *xdrs, char *buf, u_int len) {
    if (xdrs->x_op != XDR_DECODE) return xdr_opaque(xdrs, buf, len);
    if (len == 0) return TRUE;
    if (!XDR_GETBYTES(xdrs, buf, len)) return FALSE;
    // Length 5 gives 3 bytes of padding and length 8 gives 4 % 4 = 0. Without the outer remainder
    // a multiple of 4 would swallow the first word of the next item.
    u_int pad = (4 - len % 4) % 4;
    char crud[4];
    return pad == 0 || XDR_GETBYTES(xdrs, crud, pad) ? TRUE : FALSE;
}

// Clamps to the int range: 2^32 + 5 gives INT_MAX, where a plain cast would keep the low bits and
// give 5.
int i64toi32(int64_t value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

// The record operations, wrapped so that the stream knows whether bytes were
// encoded since the last end of record, and so that every read, the
// library's own included, takes the bytes read ahead first.
struct NetStreamOps {
    // Relies on createRecord having put the stream's address in x_public.
    static NetStream *of(XDR *x) { return reinterpret_cast<NetStream *>(x->x_public); }

    static bool_t putlong(XDR *x, const long *v) {
        NetStream *s = of(x);
        // Set before the library is called, so a put that fails still leaves the record marked as
        // unfinished.
        s->_pending = true;
        return s->_rec_ops->x_putlong(x, v);
    }
    static bool_t putbytes(XDR *x, const char *p, u_int n) {
        NetStream *s = of(x);
        s->_pending = true;
        return s->_rec_ops->x_putbytes(x, p, n);
    }
    static bool_t getlong(XDR *x, long *v) {
        NetStream *s = of(x);
        s->_at_record_start = false;
        // As the library does: the word unsigned, widened to a long.
        if (const char *p = s->in_place(4)) {
            *v = static_cast<long>(NetStream::word_at(p));
            return TRUE;
        }
        // The library already stands behind the bytes read ahead, so its own read would pass over
        // them. With some left, getbytes joins them with what follows, for example 2 bytes from
        // the run and 2 from the library.
        if (s->ahead() == 0) return s->_rec_ops->x_getlong(x, v);
        char b[4];
        if (!getbytes(x, b, 4)) return FALSE;
        *v = static_cast<long>(NetStream::word_at(b));
        return TRUE;
    }
    static bool_t getbytes(XDR *x, char *p, u_int n) {
        NetStream *s = of(x);
        s->_at_record_start = false;
        // For 10 bytes with 4 ahead, 4 are copied here and the remaining 6 are fetched below.
        u_int have = std::min(n, s->ahead());
        if (have != 0) {
            memcpy(p, s->_ahead, have);
            s->_ahead += have;
            p += have;
            n -= have;
        }
        if (n == 0) return TRUE;
        // A short rest may be served in place; a longer one goes from the library straight into
        // the caller's memory.
        if (n < NetStream::AHEAD_SHORT) {
            if (const char *q = s->in_place(n)) {
                memcpy(p, q, n);
                return TRUE;
            }
        }
        return s->_rec_ops->x_getbytes(x, p, n);
    }
    static int32_t *inlined(XDR *x, u_int n) {
        NetStream *s = of(x);
        if (x->x_op == XDR_DECODE) {
            s->_at_record_start = false;
            if (s->ahead() >= n) {
                const char *p = s->_ahead;
                s->_ahead += n;
                return reinterpret_cast<int32_t *>(const_cast<char *>(p));
            }
            // Bytes split between the run and the library cannot be handed out through one
            // pointer. Null takes nothing and sends the caller to the copying reads.
            if (s->ahead() != 0) return nullptr;
        }
        int32_t *p = s->_rec_ops->x_inline(x, n);
        // The caller fills these bytes through the pointer without another call here, so the
        // record has to be marked unfinished now.
        if (p && x->x_op == XDR_ENCODE) s->_pending = true;
        return p;
    }
    // The next n bytes in the bytes read ahead, a run taken ahead when
    // none is; nothing of them is read.
    static const char *peek(NetStream *s, u_int n) {
        if (s->_xdr.x_op != XDR_DECODE || n == 0) return nullptr;
        if (s->ahead() >= n) return s->_ahead;
        // A new run replaces the pointers of the old one, so it is taken only when nothing of the
        // old one is left.
        if (!s->_created || s->ahead() != 0) return nullptr;
        // Longest run first: the library gives null when its buffer does not hold the wanted bytes
        // whole, and a smaller request may still fit. The last try asks for exactly n.
        for (u_int want : {u_int(NetStream::AHEAD), u_int(NetStream::AHEAD_SHORT), n}) {
            if (want < n) continue;
            if (const char *p =
                    reinterpret_cast<const char *>(s->_rec_ops->x_inline(&s->_xdr, want))) {
                s->_at_record_start = false;
                // The library has moved past the whole run, so both ends are kept; the bytes count
                // as unread until _ahead passes them.
                s->_ahead = p;
                s->_ahead_end = p + want;
                return p;
            }
        }
        return nullptr;
    }
    // Needs a successful peek of at least n bytes before it, because the pointer moves without a
    // check.
    static void skip_peeked(NetStream *s, u_int n) { s->_ahead += n; }
    static char *room(NetStream *s, u_int n) { return s->out_place(n); }
    // The bytes read ahead are not yet read, as a position goes.
    static u_int getpostn(XDR *x) {
        NetStream *s = of(x);
        u_int pos = s->_rec_ops->x_getpostn(x);
        // A library position of 100 with 30 bytes ahead gives 70. The value u_int(-1) reports
        // failure and must pass unchanged.
        if (x->x_op == XDR_DECODE && pos != u_int(-1)) pos -= s->ahead();
        return pos;
    }
    static bool_t setpostn(XDR *x, u_int pos) {
        NetStream *s = of(x);
        if (x->x_op != XDR_DECODE || s->ahead() == 0) return s->_rec_ops->x_setpostn(x, pos);
        // The run is remembered until the library accepts the move. After a refused one the
        // library still stands behind the run, and dropping it would lose bytes not yet read.
        const char *a = s->_ahead, *e = s->_ahead_end;
        s->drop_ahead();
        if (s->_rec_ops->x_setpostn(x, pos)) return TRUE;
        s->_ahead = a;
        s->_ahead_end = e;
        return FALSE;
    }
};

const char *stream_peek(NetStream &s, u_int n) { return NetStreamOps::peek(&s, n); }

void stream_skip_peeked(NetStream &s, u_int n) { NetStreamOps::skip_peeked(&s, n); }

char *stream_room(NetStream &s, u_int n) { return NetStreamOps::room(&s, n); }

// Hands out the next n bytes in place and keeps the rest of a longer run for later reads. No bytes
// may be left ahead on entry, as the new run overwrites the pointers.
const char *NetStream::read_ahead(u_int n) {
    _at_record_start = false;
    for (u_int want : {u_int(AHEAD), u_int(AHEAD_SHORT)}) {
        // A run no longer than n would leave nothing over, so the exact request at the end serves
        // instead.
        if (want <= n) break;
        if (const char *p = reinterpret_cast<const char *>(_rec_ops->x_inline(&_xdr, want))) {
            _ahead = p + n;
            _ahead_end = p + want;
            return p;
        }
    }
    // Null here means that the bytes do not lie whole in the library's buffer; nothing is consumed
    // and the caller must read by copying.
    return reinterpret_cast<const char *>(_rec_ops->x_inline(&_xdr, n));
}

NetStream::NetStream()
    : _rec_ops(nullptr),
      _created(false),
      _pending(false),
      _at_record_start(false),
      _always_send(false),
      _max_item(DEFAULT_MAX_ITEM) {
    memset(&_xdr, 0, sizeof _xdr);
    memset(&_ops, 0, sizeof _ops);
    // A new stream encodes until its direction is changed.
    _xdr.x_op = XDR_ENCODE;
}

NetStream::~NetStream() {
    // The library's own table goes back before the clean-up, so the wrappers take no part in it.
    // Without a created record there is nothing to destroy.
    if (_created) {
        _xdr.x_ops = _rec_ops;
        XDR_DESTROY(&_xdr);
    }
}

void NetStream::createRecord(unsigned sendSize, unsigned recvSize, void *handle, IoFn readFn,
                             IoFn writeFn) {
    // The direction chosen so far is carried across the creation, whatever the library leaves in
    // x_op.
    enum xdr_op op = _xdr.x_op;
    xdrrec_create(&_xdr, sendSize, recvSize, handle, readFn, writeFn);
    _xdr.x_op = op;
    _rec_ops = _xdr.x_ops;
    // A copy is changed because the library's table is shared between its record streams. It also
    // keeps the library's entries for operations that are not wrapped, such as destroy.
    _ops = *_rec_ops;
    _ops.x_getlong = NetStreamOps::getlong;
    _ops.x_getbytes = NetStreamOps::getbytes;
    _ops.x_putlong = NetStreamOps::putlong;
    _ops.x_putbytes = NetStreamOps::putbytes;
    _ops.x_inline = NetStreamOps::inlined;
    _ops.x_getpostn = NetStreamOps::getpostn;
    _ops.x_setpostn = NetStreamOps::setpostn;
    _xdr.x_ops = &_ops;
    _xdr.x_public = reinterpret_cast<char *>(this);
    _created = true;
}

bool_t NetStream::endofrecord(bool_t now) {
    bool_t rc = FALSE;
    if (_created) {
        // With FALSE the library may hold the finished record in its buffer and send it together
        // with later ones; TRUE writes it out at once.
        rc = xdrrec_endofrecord(&_xdr, (now || _always_send) ? TRUE : FALSE);
        // A failed end leaves the mark set, so recordPending still tells of the unfinished record.
        if (rc) _pending = false;
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return skip_to_record();
}

bool_t NetStream::skip_to_record() {
    if (!_created) return FALSE;
    // Already at the start of a record: a second skip would drop that
    // whole record unread. Readers that skip after a record and readers
    // that skip before one then share a stream without losing records.
    if (_at_record_start) return TRUE;
    // Bytes still ahead belong to the record being left; if kept, they would be read as the start
    // of the next one.
    drop_ahead();
    bool_t rc = xdrrec_skiprecord(&_xdr);
    if (rc) _at_record_start = true;
    return rc;
}

// Skips even from the start of a record, where skip_to_record stays put, so a whole record can be
// passed over unread.
bool_t NetStream::skipAnotherRecord() {
    if (!_created) return FALSE;
    drop_ahead();
    return xdrrec_skiprecord(&_xdr);
}

// The library consumes the rest of the current record to find out whether more input follows, so
// this belongs between records.
bool_t NetStream::atEndOfInput() {
    if (!_created) return TRUE;
    drop_ahead();
    return xdrrec_eof(&_xdr);
}

bool NetStream::canHold(uint64_t nbytes) { return nbytes <= _max_item; }

// A decode reads a word that lies whole in the record's buffer in place
// (in_place); any other goes the library's way (which refills the buffer).
int NetStream::route_word(int &value) { return xdr_int(&_xdr, &value) ? 1 : 0; }

int NetStream::route(unsigned &value) {
    if (const char *p = in_place(4)) {
        value = word_at(p);
        return 1;
    }
    return xdr_u_int(&_xdr, &value) ? 1 : 0;
}

int NetStream::route(int64_t &value) {
    if (const char *p = in_place(8)) {
        // Words 1 and 2 give 2^32 + 2. The high word is widened before the shift, as a 32-bit one
        // would lose its bits.
        value = static_cast<int64_t>((uint64_t(word_at(p)) << 32) | word_at(p + 4));
        return 1;
    }
    if (char *p = out_place(8)) {
        put_word(p, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
        put_word(p + 4, static_cast<uint32_t>(value));
        return 1;
    }
    return mz_linux_xdr_int64_t(&_xdr, &value) ? 1 : 0;
}

// Travels as the signed value with the same bits: 2^64 - 1 goes out as -1 and the cast back
// restores it. A failed read leaves the value unchanged.
int NetStream::route(uint64_t &value) {
    int64_t v = (int64_t)value;
    if (!mz_linux_xdr_int64_t(&_xdr, &v)) return 0;
    value = (uint64_t)v;
    return 1;
}

// Reads a counted item's len bytes (and their padding) into a new malloc'ed
// buffer with one spare byte for a terminator. The length is checked against
// the bound first, and a long item is read piece by piece, so memory grows
// only with bytes that really arrived.
int NetStream::read_bytes(uint32_t len, char *&out) {
    out = nullptr;
    if (len > _max_item || !canHold(len)) {
        // Only a length over the item limit is recorded as refused; one turned down by canHold
        // alone is just logged.
        if (len > _max_item) _refused_item = len;
        dprintfx(D_STREAM, "%s: refused an item of %u bytes (limit %u), fd = %d.\n",
                 "NetStream::route", len, _max_item, get_fd());
        return 0;
    }
    const uint32_t piece = 64 * 1024;  // a multiple of 4: no padding between pieces
    size_t cap = (len < piece ? len : piece) + 1;
    char *buf = static_cast<char *>(malloc(cap));
    if (!buf) return 0;
    uint32_t done = 0;
    // For 200000 bytes the buffer grows from 65537 to 131074 and then to 200001, where doubling is
    // cut to len + 1. Three pieces are read in the loop and the last 3392 bytes after it. An exact
    // multiple of the piece size also leaves one piece for the end.
    while (len - done > piece) {
        if (done + piece + 1 > cap) {
            size_t ncap = cap * 2;
            if (ncap > (size_t)len + 1) ncap = (size_t)len + 1;
            char *nbuf = static_cast<char *>(realloc(buf, ncap));
            if (!nbuf) {
                free(buf);
                return 0;
            }
            buf = nbuf;
            cap = ncap;
        }
        if (!mz_xdr_opaque(&_xdr, buf + done, piece)) {
            free(buf);
            return 0;
        }
        done += piece;
    }
    // For 70000 bytes the loop ends with the first buffer of 65537 filled by one piece, and 4464
    // bytes are still to come.
    if ((size_t)len + 1 > cap) {
        char *nbuf = static_cast<char *>(realloc(buf, (size_t)len + 1));
        if (!nbuf) {
            free(buf);
            return 0;
        }
        buf = nbuf;
    }
    // The last piece carries the padding to a multiple of 4.
    if (!mz_xdr_opaque(&_xdr, buf + done, len - done)) {
        free(buf);
        return 0;
    }
    // The terminator lets route(char *&) return the buffer as a C string; it is not counted in the
    // length.
    buf[len] = '\0';
    out = buf;
    return 1;
}

int NetStream::route(string &value) {
    switch (_xdr.x_op) {
        case XDR_ENCODE: {
            u_int len = (u_int)value.length();
            // A short text with its length and padding as one piece of the
            // record's buffer where it holds them whole.
            if (len < SHORT_TEXT) {
                // Length 5 gives (5 + 3) & ~3 = 8, so the text takes 12 bytes with its length
                // word. The 3 bytes of padding are zeroed so that no old buffer content goes out.
                const u_int padded = (len + 3) & ~3u;
                if (char *p = out_place(4 + padded)) {
                    put_word(p, len);
                    std::memcpy(p + 4, value.data(), len);
                    std::memset(p + 4 + len, 0, padded - len);
                    return 1;
                }
            }
            if (!xdr_u_int(&_xdr, &len)) return 0;
            return mz_xdr_opaque(&_xdr, const_cast<char *>(value.data()), len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (const char *p = in_place(4))
                len = word_at(p);
            else if (!route(len))
                return 0;
            // The string takes its length as an int; a larger count would turn negative in the
            // casts below.
            if (len > (u_int)INT_MAX) return 0;
            // Most texts of a record are empty: nothing follows the length.
            if (len == 0) {
                value.clear();
                return 1;
            }
            // Most texts are short: taken from the record's buffer where
            // they lie whole in it, else read on the stack, under the same
            // limits as a longer one.
            if (len < SHORT_TEXT && len <= _max_item) {
                if (const char *p = in_place((len + 3) & ~3u)) {
                    value = string(p, (int)len);
                    return 1;
                }
            }
            // canHold is asked only now, because bytes found in place have already arrived.
            if (len < SHORT_TEXT && len <= _max_item && canHold(len)) {
                char shortbuf[SHORT_TEXT];
                if (!mz_xdr_opaque(&_xdr, shortbuf, len)) return 0;
                value = string(shortbuf, (int)len);
                return 1;
            }
            char *buf;
            if (!read_bytes(len, buf)) return 0;
            value = string(buf, (int)len);
            free(buf);
            return 1;
        }
        case XDR_FREE:
            return 1;
    }
    return 0;
}

int NetStream::route(datum &value) {
    switch (_xdr.x_op) {
        case XDR_ENCODE: {
            // An empty datum may have a null pointer, one with a size may not.
            if (value.dsize < 0 || (value.dsize > 0 && !value.dptr)) return 0;
            u_int len = (u_int)value.dsize;
            if (!xdr_u_int(&_xdr, &len)) return 0;
            return mz_xdr_opaque(&_xdr, value.dptr, len) ? 1 : 0;
        }
        case XDR_DECODE: {
            // The old block is freed first, so the pointer must be null or come from malloc. A
            // decode that fails leaves the datum empty rather than with its old content.
            free(value.dptr);
            value.dptr = nullptr;
            value.dsize = 0;
            u_int len;
            if (!xdr_u_int(&_xdr, &len) || len > (u_int)INT_MAX) return 0;
            char *buf;
            if (!read_bytes(len, buf)) return 0;
            value.dptr = buf;
            value.dsize = (int)len;
            return 1;
        }
        case XDR_FREE:
            free(value.dptr);
            value.dptr = nullptr;
            value.dsize = 0;
            return 1;
    }
    return 0;
}

int NetStream::route(char *&value) {
    switch (_xdr.x_op) {
        case XDR_ENCODE: {
            // Null is sent as an empty text, so the reader gets an allocated empty string and not
            // null.
            const char *text = value ? value : "";
            u_int len = (u_int)strlen(text);
            if (!xdr_u_int(&_xdr, &len)) return 0;
            return mz_xdr_opaque(&_xdr, const_cast<char *>(text), len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len;
            if (!xdr_u_int(&_xdr, &len)) return 0;
            char *buf;
            if (!read_bytes(len, buf)) return 0;
            // The previous pointer is overwritten without being freed, unlike in the datum form,
            // so the caller must have dealt with it. The new buffer comes from malloc and can be
            // released by routing with XDR_FREE.
            value = buf;
            return 1;
        }
        case XDR_FREE:
            free(value);
            value = nullptr;
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------

NetRecordStream::NetRecordStream(FileDesc *fd, int owns, unsigned sendSize, unsigned recvSize)
    : _fd(fd),
      _owns_fd(owns != 0),
      _peer_len(0),
      _memory(false),
      _block(nullptr),
      _own_block{nullptr, 0},
      _block_cap(0),
      _read_pos(0),
      _recv_size(recvSize),
      _delivered(0),
      _is_admin(0) {
    memset(&_peer, 0, sizeof _peer);
    // The direction stays at encode here; a reader calls decode and skips to its first record.
    createRecord(sendSize, recvSize, this, FileRead, FileWrite);
}

NetRecordStream::NetRecordStream(datum *block, int direction)
    : _fd(nullptr),
      _owns_fd(false),
      _peer_len(0),
      _memory(true),
      _block(block),
      _own_block{nullptr, 0},
      _block_cap(block && block->dsize > 0 ? (size_t)block->dsize : 0),
      _read_pos(0),
      _recv_size(4096),
      _delivered(0),
      _is_admin(0) {
    memset(&_peer, 0, sizeof _peer);
    // Without a caller's block the stream uses its own, which the destructor frees. A caller's
    // block is left to the caller.
    if (!_block) _block = &_own_block;
    setAlwaysSend(true);
    createRecord(4096, _recv_size, this, FileRead, FileWrite);
    if (direction == 1) {
        decode();
        // The caller can route at once; a skip of its own before the first read changes nothing,
        // as the stream already stands at a record start.
        skip_to_record();
    } else if (direction == 2) {
        xfree();
    } else {
        encode();
    }
}

NetRecordStream::NetRecordStream()
    : _fd(nullptr),
      _owns_fd(false),
      _peer_len(0),
      _memory(true),
      _block(&_own_block),
      _own_block{nullptr, 0},
      _block_cap(0),
      _read_pos(0),
      _recv_size(4096),
      _delivered(0),
      _is_admin(0) {
    memset(&_peer, 0, sizeof _peer);
    setAlwaysSend(true);
    createRecord(4096, _recv_size, this, FileRead, FileWrite);
    encode();
}

NetRecordStream::~NetRecordStream() {
    // A memory stream keeps what was encoded: an unfinished record is ended
    // so that the block holds every item routed into it.
    if (_memory && recordPending()) {
        // The stream may have been turned to decoding since, and ending a record is an encoding
        // step. It has to come before the own block is freed, because the flush writes into the
        // block through mem_write.
        enum xdr_op op = xdrs()->x_op;
        xdrs()->x_op = XDR_ENCODE;
        xdrrec_endofrecord(xdrs(), TRUE);
        xdrs()->x_op = op;
    }
    free(_own_block.dptr);
    if (_owns_fd) delete _fd;
    _fd = nullptr;
}

// After this the stream has no connection: reads and writes find a null pointer and return -1. A
// borrowed object is forgotten but not deleted.
void NetRecordStream::drop_fd() {
    if (_owns_fd) delete _fd;
    _fd = nullptr;
}

void NetRecordStream::close() {
    if (!_fd) return;
    dprintfx(D_STREAM, "%s: closing fd %d.\n", "NetRecordStream::close", _fd->fd());
    _fd->endConnection();
    // drop_fd does not delete a borrowed object, so its descriptor is closed explicitly.
    if (!_owns_fd) _fd->close();
    drop_fd();
}

int NetRecordStream::mem_read(void *buf, int len) {
    size_t have = _block->dsize > 0 ? (size_t)_block->dsize : 0;
    if (_read_pos >= have || len <= 0) return -1;  // end of the data: the record is incomplete
    size_t n = have - _read_pos;
    if (n > (size_t)len) n = (size_t)len;
    memcpy(buf, _block->dptr + _read_pos, n);
    _read_pos += n;
    // canHold uses this count to estimate what may still wait in the receive buffer.
    _delivered += n;
    return (int)n;
}

int NetRecordStream::mem_write(const void *buf, int len) {
    if (len < 0) return -1;
    size_t have = _block->dsize > 0 ? (size_t)_block->dsize : 0;
    size_t need = have + (size_t)len;
    // dsize is an int, so the block cannot grow past INT_MAX bytes.
    if (need > (size_t)INT_MAX) return -1;
    if (need > _block_cap) {
        // Doubling keeps reallocations few: with a capacity of 4096 and 10000 bytes needed it goes
        // to 8192 and then 16384.
        size_t ncap = _block_cap ? _block_cap : 4096;
        while (ncap < need) ncap *= 2;
        if (ncap > (size_t)INT_MAX) ncap = (size_t)INT_MAX;
        // The block must be null or come from malloc, and its address may change here, so a caller
        // should take dptr afresh after writing. If realloc fails, the data written so far stays.
        char *p = static_cast<char *>(realloc(_block->dptr, ncap));
        if (!p) return -1;
        _block->dptr = p;
        _block_cap = ncap;
    }
    memcpy(_block->dptr + have, buf, (size_t)len);
    _block->dsize = (int)need;
    return len;
}

namespace {
// The stream whose reads this thread passes on, and where to.
struct ReadPass {
    const NetRecordStream *stream = nullptr;
    ReadSink *sink = nullptr;
};
// One pass per thread: a new call replaces the earlier one, and reads made on other threads are
// not passed on.
thread_local ReadPass t_read_pass;
}  // namespace

void mz_pass_reads_to(const NetRecordStream *stream, ReadSink *sink) {
    // A null sink ends the passing and clears the stream as well. Neither is owned, so the sink
    // must be withdrawn before it is destroyed.
    t_read_pass.stream = sink != nullptr ? stream : nullptr;
    t_read_pass.sink = sink;
}

int NetRecordStream::FileRead(void *handle, void *buf, int len) {
    NetRecordStream *s = static_cast<NetRecordStream *>(handle);
    if (s->_memory) return s->mem_read(buf, len);
    if (!s->_fd) return -1;
    ssize_t n = s->_fd->read(buf, (size_t)len);
    if (n > 0) {
        // The copy stops at its limit: with a limit of 100 and 90 bytes held, a read of 30 adds
        // 10.
        if (s->_read_copy && s->_read_copy->size() < s->_read_copy_limit)
            s->_read_copy->append(static_cast<const char *>(buf),
                                  std::min(size_t(n), s->_read_copy_limit - s->_read_copy->size()));
        if (t_read_pass.sink != nullptr && t_read_pass.stream == s)
            t_read_pass.sink->take(static_cast<const char *>(buf), size_t(n));
        return (int)n;
    }
    // End of data, an error or a silent peer: the connection is no use any more.
    int err = n == 0 ? 0 : errno;
    dprintfx(D_STREAM, "%s: read on fd %d failed (%s).\n", "NetRecordStream::FileRead",
             s->_fd->fd(), n == 0 ? "end of data" : strerror(err));
    // Set only for an orderly end of data, not for an error. Dropping the descriptor comes last,
    // since the log line above still uses it.
    s->_closed_by_peer = n == 0;
    s->drop_fd();
    return -1;
}

int NetRecordStream::FileWrite(void *handle, void *buf, int len) {
    NetRecordStream *s = static_cast<NetRecordStream *>(handle);
    if (s->_memory) return s->mem_write(buf, len);
    if (!s->_fd) return -1;
    ssize_t n = s->_fd->write(buf, (size_t)len);
    // A short write counts as a failure: the peer would hold part of a record, so the connection
    // is dropped.
    if (n == (ssize_t)len) return len;
    int err = errno;
    dprintfx(D_STREAM, "%s: write on fd %d failed (%s).\n", "NetRecordStream::FileWrite",
             s->_fd->fd(), strerror(err));
    s->drop_fd();
    return -1;
}

bool NetRecordStream::canHold(uint64_t nbytes) {
    if (!_memory) return NetStream::canHold(nbytes);
    size_t have = _block->dsize > 0 ? (size_t)_block->dsize : 0;
    uint64_t left = have > _read_pos ? have - _read_pos : 0;
    // Bytes already taken into the receive buffer and not yet decoded.
    left += _delivered < _recv_size ? _delivered : _recv_size;
    // An upper bound, not an exact count, since decoded bytes may still be included. With a block
    // of 100 bytes fully delivered, left is 0 + 100, and an item claiming 5000 bytes is refused
    // before memory is allocated for it.
    return nbytes <= left;
}

// Gives -1 for a memory stream and after the connection was dropped.
int NetRecordStream::get_fd() { return _fd ? _fd->fd() : -1; }

// Goes straight to the descriptor, past the record layer: bytes already in its buffer are not seen
// here. The direct calls below work the same way.
int NetRecordStream::read(void *buf, unsigned int len) {
    if (!_fd) return -1;
    return (int)_fd->read(buf, len);
}

int NetRecordStream::write(void *buf, unsigned int len) {
    if (!_fd) return -1;
    return (int)_fd->write(buf, len);
}

int NetRecordStream::send(void *buf, unsigned int len) {
    if (!_fd) return -1;
    return (int)_fd->send(buf, len, 0);
}

int NetRecordStream::recvfrom(void *buf, unsigned int len) {
    if (!_fd) return -1;
    // The call takes the room for the address and returns its real length, so the full size is set
    // again before each receive.
    _peer_len = sizeof _peer;
    ssize_t n = _fd->recvfrom(buf, len, 0, reinterpret_cast<struct sockaddr *>(&_peer), &_peer_len);
    // A failed receive leaves no address length behind for a later sendto.
    if (n < 0) _peer_len = 0;
    return (int)n;
}

// Sends to the address kept by the last recvfrom or setPeerAddress.
int NetRecordStream::sendto(void *buf, unsigned int len) {
    if (!_fd) return -1;
    return (int)_fd->sendto(buf, len, 0, reinterpret_cast<const struct sockaddr *>(&_peer),
                            _peer_len);
}

void NetRecordStream::setPeerAddress(const struct sockaddr *addr, socklen_t len) {
    // A null or oversized address clears the stored one instead of being cut to fit.
    if (!addr || len > (socklen_t)sizeof _peer) {
        memset(&_peer, 0, sizeof _peer);
        _peer_len = 0;
        return;
    }
    memcpy(&_peer, addr, len);
    _peer_len = len;
}
