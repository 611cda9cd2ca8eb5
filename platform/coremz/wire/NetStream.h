// XDR record streams. NetStream holds the XDR handle and routes the plain
// items; NetRecordStream adds where the records go: a descriptor object (a
// connection or a pipe) or a memory buffer, and the peer address for
// datagrams.
//
// Every route() gives 1 on success and 0 on failure. The stream's direction
// (encode, decode or free) decides what a route does. A read that meets the
// end of the data, a closed connection or a silent peer (the descriptor's
// time-out) fails instead of blocking; a string or counted block longer than
// the stream's item bound, or than what a memory stream still holds, is
// refused before anything is allocated for it.
#ifndef COREMZ_NETSTREAM_H
#define COREMZ_NETSTREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <rpc/xdr.h>

#include "coremz/wire/datum.h"
#include "coremz/runtime/string.h"

class FileDesc;

// A 64-bit integer as two XDR words, high word first.
bool_t mz_linux_xdr_int64_t(XDR *xdrs, int64_t *value);
// Opaque bytes padded to a multiple of 4, as xdr_opaque, but the padding of
// a decode is read into the caller's stack: the library reads it into one
// static buffer that every thread shares.
bool_t mz_xdr_opaque(XDR *xdrs, char *buf, u_int len);
// A 64-bit value narrowed to an int for routing; values outside the int range
// are clamped to INT_MIN / INT_MAX.
int i64toi32(int64_t value);

class NetStream {
  public:
    NetStream();
    virtual ~NetStream();
    NetStream(const NetStream &) = delete;
    NetStream &operator=(const NetStream &) = delete;

    virtual void post_ready() {}
    virtual int get_fd() { return -1; }

    // Ends the current record; with now non-zero it is sent at once.
    bool_t endofrecord(bool_t now);
    // Skips the rest of the current input record and moves to the next one.
    // A freshly made reading stream needs one call to reach its first record.
    // A stream already at the start of a record (nothing read from it since
    // the last skip) stays there: a skip after reading a record and a skip
    // before reading the next one move past one record boundary, not two.
    bool_t skiprecord();
    // Skips to the next record even at the start of one (an old peer's
    // empty record after its answer).
    bool_t skipAnotherRecord();
    // Reads the current input record to its end and tells whether the
    // receive buffer holds nothing more (no further record has arrived).
    bool_t atEndOfInput();

    XDR *xdrs() { return &_xdr; }
    void encode() { _xdr.x_op = XDR_ENCODE; }
    void decode() { _xdr.x_op = XDR_DECODE; }
    void xfree() { _xdr.x_op = XDR_FREE; }
    bool isEncoding() const { return _xdr.x_op == XDR_ENCODE; }
    bool isDecoding() const { return _xdr.x_op == XDR_DECODE; }
    bool isFreeing() const { return _xdr.x_op == XDR_FREE; }

    // Items. Integers are XDR words; a string is its length and its bytes
    // (padded to 4); a counted block likewise.
    int route(int &value) {
        if (const char *p = in_place(4)) {
            value = static_cast<int>(word_at(p));
            return 1;
        }
        if (char *p = out_place(4)) {
            put_word(p, static_cast<uint32_t>(value));
            return 1;
        }
        return route_word(value);
    }
    int route(unsigned &value);
    int route(int64_t &value);
    int route(uint64_t &value);
    // Decoding replaces the text; a failed decode leaves it unchanged.
    int route(string &value);
    // Decoding allocates the bytes (malloc) and releases any the block held;
    // free mode releases them and empties the block; a failed decode leaves
    // the block empty. A null pointer fails.
    int route(datum &value);
    int route(datum *value) { return value ? route(*value) : 0; }
    // A C text. Decoding stores a new malloc'ed text (what the pointer held
    // before is not looked at); free mode releases it and sets it null. A
    // null text is encoded as "".
    int route(char *&value);

    // Longest string or counted block a decode accepts, in bytes.
    void setMaxItemSize(uint32_t bytes) { _max_item = bytes; }
    // Texts shorter than this are read without a buffer from the heap.
    enum { SHORT_TEXT = 256 };
    uint32_t maxItemSize() const { return _max_item; }
    enum : uint32_t { DEFAULT_MAX_ITEM = 16u * 1024 * 1024 };
    // The length of the last item a decode refused for that bound (0: none).
    uint32_t refusedItemSize() const { return _refused_item; }

    // Whether nbytes more bytes can still be decoded from this stream. A
    // decoder asks before allocating for a received count (for example a
    // count of elements times their smallest encoded size) and fails when the
    // answer is false. On a connection this is only the item bound
    // (maxItemSize); on a memory stream it is the bytes still unread (an upper
    // bound: it may count up to one receive buffer that was already consumed).
    virtual bool canHold(uint64_t nbytes);

  protected:
    typedef int (*IoFn)(void *, void *, int);
    // Sets up the XDR record handle; handle is passed to readFn / writeFn.
    void createRecord(unsigned sendSize, unsigned recvSize, void *handle, IoFn readFn,
                      IoFn writeFn);
    bool hasRecord() const { return _created; }
    // skiprecord without its trace.
    bool_t skip_to_record();
    // True while bytes have been encoded since the last end of record.
    bool recordPending() const { return _pending; }
    // A stream whose records cost nothing to send (memory) sends every
    // record when it is ended.
    void setAlwaysSend(bool on) { _always_send = on; }

  private:
    friend struct NetStreamOps;
    int read_bytes(uint32_t len, char *&out);
    // Reading ahead. A decode takes a run of the input record's bytes from
    // the record library at once, where its receive buffer holds them
    // within the current fragment (never reading the descriptor for it),
    // and hands them out from _ahead .. _ahead_end; every read of the
    // stream, the library's own through the operations table included,
    // takes these bytes first. A skip to the next record drops them.
    enum : u_int { AHEAD = 1024, AHEAD_SHORT = 128 };
    u_int ahead() const { return u_int(_ahead_end - _ahead); }
    void drop_ahead() { _ahead = _ahead_end = nullptr; }
    // Takes a new run of bytes ahead of a read of n (the window empty);
    // the first n of them, consumed, or null with nothing consumed.
    const char *read_ahead(u_int n);
    // The next n bytes of the input record where they lie whole in the
    // bytes read ahead or in the library's buffer (consumed), else null and
    // nothing consumed. Kept here: it runs for every word decoded.
    const char *in_place(u_int n) {
        if (_xdr.x_op != XDR_DECODE || n == 0) return nullptr;
        if (ahead() >= n) {
            const char *p = _ahead;
            _ahead += n;
            return p;
        }
        if (!_created || ahead() != 0) return nullptr;
        return read_ahead(n);
    }
    // Room for the next n bytes of the output record where its buffer
    // holds them whole (taken), else null and nothing taken.
    char *out_place(u_int n) {
        if (!_created || _xdr.x_op != XDR_ENCODE) return nullptr;
        char *p = reinterpret_cast<char *>(_rec_ops->x_inline(&_xdr, n));
        if (p != nullptr) _pending = true;
        return p;
    }
    static void put_word(char *p, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap32(w);
#endif
        std::memcpy(p, &w, sizeof w);
    }
    static uint32_t word_at(const char *p) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap32(w);
#else
        return w;
#endif
    }
    // A word the buffer does not hold whole, the library's way.
    int route_word(int &value);

    typedef XDR::xdr_ops Ops;
    XDR _xdr;
    Ops _ops;             // the record operations, with encode tracking
    const Ops *_rec_ops;  // the record operations as created
    bool _created;
    bool _pending;
    bool _at_record_start;  // skipped to a record, nothing of it read yet
    bool _always_send;
    const char *_ahead = nullptr;  // bytes read ahead, not yet decoded
    const char *_ahead_end = nullptr;
    uint32_t _max_item;
    uint32_t _refused_item = 0;
};

class NetRecordStream : public NetStream {
  public:
    // Record stream over a descriptor object. With owns non-zero the stream
    // deletes it when destroyed or when the descriptor fails (error, end of
    // data or time-out); either way a failed descriptor is dropped, so
    // get_fd() then gives -1 and a caller can tell that the connection is gone.
    // A record of up to sendSize bytes goes to the descriptor in one write
    // when it is sent; a longer one in pieces of sendSize.
    explicit NetRecordStream(FileDesc *fd, int owns = 1, unsigned sendSize = DEFAULT_SEND_SIZE,
                             unsigned recvSize = DEFAULT_RECV_SIZE);
    enum : unsigned { DEFAULT_SEND_SIZE = 64u * 1024, DEFAULT_RECV_SIZE = 16u * 1024 };
    // Record stream over a counted block in memory: direction 0 encodes
    // (records are appended to the block's bytes, which the block keeps after
    // the stream is gone; each ended record is in the block at once), 1
    // decodes (the block is read from the start and the stream is placed at
    // its first record), 2 frees. The block must outlive the stream.
    NetRecordStream(datum *block, int direction);
    // Record stream over a memory buffer of its own: encode records into it,
    // then decode() and skiprecord() to read them back in order.
    NetRecordStream();
    ~NetRecordStream() override;

    int get_fd() override;
    virtual int read(void *buf, unsigned int len);
    virtual int recvfrom(void *buf, unsigned int len);
    virtual int write(void *buf, unsigned int len);
    virtual int send(void *buf, unsigned int len);
    virtual int sendto(void *buf, unsigned int len);

    bool canHold(uint64_t nbytes) override;

    FileDesc *fileDesc() { return _fd; }
    // Ends the connection from this side: its peer's reads meet the end of
    // the data (FileDesc::endConnection), and the descriptor is closed
    // (deleted when the stream owns it). The stream is left without one:
    // get_fd() gives -1 and every read or write fails. Nothing happens on
    // a stream without a descriptor.
    void close();
    // The read that dropped the descriptor met the end of the data: the
    // peer ended the connection in order (on a secured link: it said so;
    // a peer that went away without saying so, a time-out or an error do
    // not count).
    bool closedByPeer() const { return _closed_by_peer; }
    // Appends every byte read from the descriptor from now on to *sink, at
    // most limit bytes in all (for recording what a daemon receives); null
    // stops it. The sink must outlive the stream's reads.
    void copyReadsTo(std::string *sink, size_t limit) {
        _read_copy = sink;
        _read_copy_limit = limit;
    }
    // Peer address for datagrams: recvfrom stores the sender here, sendto
    // sends to it.
    const struct sockaddr *peerAddress() const {
        return reinterpret_cast<const struct sockaddr *>(&_peer);
    }
    socklen_t peerAddressLength() const { return _peer_len; }
    void setPeerAddress(const struct sockaddr *addr, socklen_t len);

    // Identity of the peer's user, as authentication records it.
    const string &userName() const { return _user_name; }
    const string &getIdentity() const { return _identity; }
    int isMirozenAdministrator() const { return _is_admin; }
    void setUserName(const string &name) { _user_name = name; }
    void setIdentity(const string &identity) { _identity = identity; }
    void setMirozenAdministrator(int admin) { _is_admin = admin; }

    // Default wait of a connection, in seconds (FileDesc::DEFAULT_TIMEOUT_MS).
    static constexpr int timeout_interval = 300;

    // The record callbacks; handle is the NetRecordStream.
    static int FileRead(void *handle, void *buf, int len);
    static int FileWrite(void *handle, void *buf, int len);

  private:
    void drop_fd();
    int mem_read(void *buf, int len);
    int mem_write(const void *buf, int len);

    FileDesc *_fd;
    bool _owns_fd;
    struct sockaddr_storage _peer;
    socklen_t _peer_len;

    // Memory streams: bytes are in *_block (a caller's block or _own_block).
    bool _memory;
    datum *_block;
    datum _own_block;
    size_t _block_cap;
    size_t _read_pos;
    unsigned _recv_size;
    size_t _delivered;

    string _user_name;
    string _identity;
    int _is_admin;
    std::string *_read_copy = nullptr;
    size_t _read_copy_limit = 0;
    bool _closed_by_peer = false;
};

#endif
