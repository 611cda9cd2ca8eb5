// Built on gdbm's ndbm layer, which keeps the data in "<base>.pag" (a gdbm
// file) and writes a small marker file "<base>.dir" beside it. The marker
// holds no data, so a checkpoint or compress() only has to replace the
// ".pag" atomically.
//
// Journal records, in the host's byte order (the spool is local to its
// host, as is the gdbm file): magic, kind (1 store, 2 remove), sequence
// number (one more than the record before), key length, value length, a
// CRC-32 of the 24 bytes before it and of the key and value, then the key
// and the value. Records start at the beginning of the file, which is made
// longer in steps of zeros ahead of them; a cut clears the first header and
// the next records go over the old ones. Replay stops at the first record
// that is short, fails its checksum or breaks the sequence: zeros, a record
// cut off, or records of an earlier turn (their numbers are lower: each
// open starts from the clock, in microseconds, or past the last number it
// read).
//
// This file includes the dbm header, whose `datum` is not the core's; no
// header of the core that uses the core's `datum` may be included here.
#include "coremz/spool/SpoolDb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// The ndbm header declares its functions without C linkage for C++.
extern "C" {
#include <ndbm.h>
}

#include "coremz/runtime/debug.h"

namespace {

std::atomic<SpoolDb::FaultHook> fault_hook{nullptr};

DBM *handle(void *db) { return static_cast<DBM *>(db); }

GDBM_FILE gfile(void *db) { return handle(db)->file; }

// The errno value of the last failed call on the file.
int db_errno(GDBM_FILE f) {
    gdbm_error e = gdbm_last_errno(f);
    if (e == GDBM_ITEM_NOT_FOUND) return ENOENT;
    if (gdbm_check_syserr(e)) {
        int s = gdbm_last_syserr(f);
        if (s != 0) return s;
    }
    switch (e) {
        case GDBM_READER_CANT_STORE:
        case GDBM_READER_CANT_DELETE:
        case GDBM_READER_CANT_REORGANIZE:
            return EBADF;
        case GDBM_MALLOC_ERROR:
            return ENOMEM;
        default:
            return EIO;
    }
}

int sync_directory(const string &path) {
    string dir = path;
    const char *slash = std::strrchr(path.data(), '/');
    if (slash == nullptr)
        dir = ".";
    else if (slash == path.data())
        dir = "/";
    else
        dir = string(path.data(), static_cast<int>(slash - path.data()));
    int fd = ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

bool exists(const string &path, off_t *size = nullptr) {
    struct stat st;
    if (::stat(path.data(), &st) != 0) return false;
    if (size) *size = st.st_size;
    return true;
}

// Opens the pair through the ndbm layer with mmap off, so that a full or
// failing file system shows as an error of the call, not as a signal.
DBM *open_pair(const string &base, int flags, int mode, int &err) {
    errno = 0;
    DBM *d = dbm_open(const_cast<char *>(base.data()), flags, mode);
    if (d == nullptr) {
        err = errno != 0 ? errno : EIO;
        return nullptr;
    }
    int off = 0;
    gdbm_setopt(d->file, GDBM_SETMMAP, &off, sizeof off);
    err = 0;
    return d;
}

// Flushes a file's data (and its size); the journal's records and the
// pair's files need nothing else.
int sync_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// The repair of a pair written in place (by a release before the journal).
// gdbm ends each change by writing the changed buckets and directory, then
// the header that counts the new end of the file. A process killed between
// those writes (SIGKILL, a crash of the daemon) leaves buckets that point
// past the end the header knows, or data beyond it: gdbm then takes the
// file for damaged and fails every read ("Database needs recovery"), and its
// own recovery drops every bucket that points past that end, with the
// records of acknowledged jobs in them. Moving the header's end to the end
// of the file (rounded up to a whole block) makes such a file readable
// again: what the cut change wrote is either reachable, whole, from a
// bucket or not at all. Only the header's end is changed; the free lists
// it may have left behind are rebuilt by the recovery that follows.
// 1 when the header was moved, 0 when nothing was to be done, or -errno.
const uint32_t gdbm_magic = 0x13579ace, gdbm_numsync_magic = 0x13579acf;
const off_t header_next_block = 32;

// A hidden name beside `path` (the spool's clean-up of per-job files does
// not match it): "<dir>/.<name><suffix>".
string hidden_beside(const string &path, const char *suffix) {
    const char *slash = std::strrchr(path.data(), '/');
    if (slash == nullptr) return string(".") + path + suffix;
    return string(path.data(), static_cast<int>(slash - path.data() + 1)) + "." + (slash + 1) +
           suffix;
}

// The damaged data file as it was found, for a later look: 0 or an errno.
int keep_damaged(const string &pag, string &copy) {
    copy = hidden_beside(pag, ".damaged");
    int in = ::open(pag.data(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(copy.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    char buf[65536];
    ssize_t n;
    int rc = 0;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
            rc = errno != 0 ? errno : EIO;
            break;
        }
    if (n < 0) rc = errno;
    if (rc == 0 && ::fsync(out) != 0) rc = errno;
    ::close(in);
    ::close(out);
    return rc;
}

int mend_cut_change(const string &pag, int64_t &was, int64_t &now) {
    int fd = ::open(pag.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    uint32_t magic = 0;
    int32_t block = 0;
    int64_t next = 0;
    struct stat st;
    int rc = 0;
    if (::fstat(fd, &st) != 0 || ::pread(fd, &magic, sizeof magic, 0) != sizeof magic ||
        ::pread(fd, &block, sizeof block, 4) != sizeof block ||
        ::pread(fd, &next, sizeof next, header_next_block) != sizeof next) {
        rc = errno != 0 ? -errno : -EIO;
    } else if ((magic == gdbm_magic || magic == gdbm_numsync_magic) && block > 0 && next > 0 &&
               st.st_size > next) {
        was = next;
        now = (static_cast<int64_t>(st.st_size) + block - 1) / block * block;
        string copy;
        if (int err = keep_damaged(pag, copy))
            dprintfx(D_ALWAYS, "SpoolDb: cannot keep a copy of the damaged %s as %s, errno = %d\n",
                     pag.data(), copy.data(), err);
        else
            dprintfx(D_ALWAYS, "SpoolDb: the damaged %s is kept as %s\n", pag.data(), copy.data());
        if (::ftruncate(fd, now) != 0 ||
            ::pwrite(fd, &now, sizeof now, header_next_block) != sizeof now || ::fsync(fd) != 0)
            rc = -errno;
        else
            rc = 1;
    }
    ::close(fd);
    return rc;
}

// Rebuilds the data file from its readable buckets and reports what was
// kept and what was lost (a rebuild of a sound file only in the full log).
int recover_pair(DBM *d, const string &pag, bool damaged) {
    gdbm_recovery r;
    std::memset(&r, 0, sizeof r);
    if (gdbm_recover(d->file, &r, GDBM_RCVR_FORCE) != 0) {
        int err = db_errno(d->file);
        dprintfx(D_ALWAYS, "SpoolDb: the recovery of %s failed: %s\n", pag.data(),
                 gdbm_strerror(gdbm_last_errno(d->file)));
        return err;
    }
    dprintfx(damaged || r.failed_keys != 0 || r.failed_buckets != 0 ? D_ALWAYS : D_FULLDEBUG,
             "SpoolDb: %s rebuilt: %zu records in %zu buckets kept, %zu records and %zu "
             "buckets unreadable\n",
             pag.data(), r.recovered_keys, r.recovered_buckets, r.failed_keys, r.failed_buckets);
    if (gdbm_sync(d->file) != 0) return db_errno(d->file);
    return sync_directory(pag);
}

// A new pair: both files and their directory entries on disk.
int sync_new_pair(DBM *d, const string &pag) {
    if (gdbm_sync(d->file) != 0) return db_errno(d->file);
    if (::fsync(dbm_dirfno(d)) != 0) return errno;
    return sync_directory(pag);
}

// The journal's record layout (see the top of the file).
const uint32_t journal_magic = 0x4d5a4a31;
const uint32_t kind_store = 1, kind_remove = 2;
const size_t record_header = 28;
const int64_t default_checkpoint_min = int64_t(64) << 20;
const int64_t default_checkpoint_max = int64_t(256) << 20;
// The journal is made longer in steps of zeros written ahead of its records:
// a sync of a record then flushes data only, not the file's size.
const int64_t journal_step = 1 << 20;

// The CRC-32 of zlib and the Ethernet (reflected, polynomial 0xedb88320),
// eight bytes a step: tables[k][b] is the CRC of byte b followed by k zero
// bytes, so eight table look-ups replace eight rounds of the byte loop.
struct Crc32Tables {
    uint32_t t[8][256];
    Crc32Tables() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++)
            for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
};

}  // namespace

uint32_t spoolCrc32(uint32_t crc, const char *p, size_t n) {
    static const Crc32Tables tables;
    const uint32_t(*t)[256] = tables.t;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    crc = ~crc;
    while (n >= 8) {
        // Little-endian words, read byte by byte so that any alignment and
        // byte order gives the same sums.
        uint32_t lo = crc ^ (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                             uint32_t(b[3]) << 24);
        uint32_t hi =
            uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        b += 8;
        n -= 8;
    }
    while (n--) crc = t[0][(crc ^ *b++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {

template <typename T>
void put(std::vector<char> &out, size_t at, T v) {
    std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
T get(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::vector<char> encode_record(uint64_t seq, const string &key, const std::vector<char> *value) {
    size_t klen = key.length(), vlen = value ? value->size() : 0;
    std::vector<char> r(record_header + klen + vlen);
    put<uint32_t>(r, 0, journal_magic);
    put<uint32_t>(r, 4, value ? kind_store : kind_remove);
    put<uint64_t>(r, 8, seq);
    put<uint32_t>(r, 16, static_cast<uint32_t>(klen));
    put<uint32_t>(r, 20, static_cast<uint32_t>(vlen));
    if (klen) std::memcpy(r.data() + record_header, key.data(), klen);
    if (vlen) std::memcpy(r.data() + record_header + klen, value->data(), vlen);
    uint32_t crc = spoolCrc32(0, r.data(), 24);
    crc = spoolCrc32(crc, r.data() + record_header, klen + vlen);
    put<uint32_t>(r, 24, crc);
    return r;
}

// What a journal holds: its whole records in order, the bytes they take
// (anything after them is a record cut off) and the last sequence number.
struct JournalScan {
    struct Entry {
        string key;
        bool removed;
        std::vector<char> value;
    };
    std::vector<Entry> entries;
    int64_t whole = 0;
    int64_t size = 0;
    uint64_t last_seq = 0;
};

int read_journal(int fd, JournalScan &out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    std::vector<char> all(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < all.size()) {
        ssize_t n = ::pread(fd, all.data() + got, all.size() - got, static_cast<off_t>(got));
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.size = static_cast<int64_t>(got);
    size_t at = 0;
    while (got - at >= record_header) {
        const char *h = all.data() + at;
        uint32_t kind = get<uint32_t>(h + 4);
        uint64_t seq = get<uint64_t>(h + 8);
        size_t klen = get<uint32_t>(h + 16), vlen = get<uint32_t>(h + 20);
        if (get<uint32_t>(h) != journal_magic || (kind != kind_store && kind != kind_remove) ||
            klen == 0 || klen > got - at - record_header ||
            vlen > got - at - record_header - klen || (kind == kind_remove && vlen != 0) ||
            (!out.entries.empty() && seq != out.last_seq + 1))
            break;
        uint32_t crc = spoolCrc32(0, h, 24);
        crc = spoolCrc32(crc, h + record_header, klen + vlen);
        if (crc != get<uint32_t>(h + 24)) break;
        JournalScan::Entry e;
        e.key = string(h + record_header, static_cast<int>(klen));
        e.removed = kind == kind_remove;
        e.value.assign(h + record_header + klen, h + record_header + klen + vlen);
        out.entries.push_back(std::move(e));
        out.last_seq = seq;
        at += record_header + klen + vlen;
    }
    out.whole = static_cast<int64_t>(at);
    return 0;
}

// A first sequence number above any a journal of this pair had before
// (those come from the clock too), so that old bytes never continue a
// new journal.
uint64_t clock_seq() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Copies the data file to a new file `to` with the same mode: 0 or an errno.
int copy_file(int in, const string &to, mode_t mode) {
    int out = ::open(to.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int rc = ::fchmod(out, mode) == 0 ? 0 : errno;
    struct stat st;
    if (rc == 0 && ::fstat(in, &st) != 0) rc = errno;
    off_t from = 0, left = rc == 0 ? st.st_size : 0;
    bool plain = false;
    while (rc == 0 && left > 0) {
        ssize_t n;
        if (!plain) {
            off_t at = from;
            n = ::copy_file_range(in, &at, out, nullptr, static_cast<size_t>(left), 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            char buf[65536];
            n = ::pread(in, buf, std::min<off_t>(left, sizeof buf), from);
            if (n > 0 && ::write(out, buf, static_cast<size_t>(n)) != n) n = -1;
        }
        if (n < 0)
            rc = errno != 0 ? errno : EIO;
        else if (n == 0)
            rc = EIO;  // the file got shorter: never here
        else {
            from += n;
            left -= n;
        }
    }
    if (::close(out) != 0 && rc == 0) rc = errno;
    if (rc != 0) ::unlink(to.data());
    return rc;
}

}  // namespace

SpoolDb::SpoolDb()
    : _db(nullptr),
      _flags(0),
      _mode(0),
      _journal(-1),
      _journal_size(0),
      _journal_alloc(0),
      _next_seq(0),
      _checkpoint_bytes(0),
      _checkpoint_at(0) {}

SpoolDb::~SpoolDb() { close(); }

string SpoolDb::journalName(const string &base) { return hidden_beside(base, ".journal"); }

int SpoolDb::open(const string &base, int flags, int mode) {
    close();
    _base = base;
    _flags = flags;
    _mode = mode;
    string pag = pagName(base), dir = dirName(base), journal = journalName(base);
    off_t pag_size = 0;
    bool had_pag = exists(pag, &pag_size), had_dir = exists(dir);
    // gdbm would take an empty data file, or a missing half of the pair, as
    // a new database: every record would be lost without a word.
    if (had_pag != had_dir || (had_pag && pag_size == 0)) {
        dprintfx(D_ALWAYS, "SpoolDb: the file pair %s is incomplete: %s\n", base.data(),
                 !had_pag   ? "the data file is missing"
                 : !had_dir ? "the marker file is missing"
                            : "the data file is empty");
        return EUCLEAN;
    }
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    bool legacy = had_pag && writable && !exists(journal);
    bool mended = false;
    if (legacy) {
        int64_t was = 0, now = 0;
        int rc = mend_cut_change(pag, was, now);
        if (rc < 0) return -rc;
        if (rc > 0) {
            mended = true;
            dprintfx(D_ALWAYS,
                     "SpoolDb: %s holds a change cut off part way (its header ends the file at "
                     "%lld bytes, the file is longer); the end is moved to %lld bytes\n",
                     pag.data(), static_cast<long long>(was), static_cast<long long>(now));
        }
    }
    int err = 0;
    DBM *d = open_pair(base, flags, mode, err);
    if (d == nullptr) return err;
    // A pair without a journal was changed in place: nothing in it tells
    // whether its last writer ended cleanly, and a change cut between its
    // bucket and its header can leave space in use on the free list, which
    // a later change would overwrite. It is rebuilt from its buckets once;
    // from then on the journal keeps it whole.
    if (legacy) {
        bool damaged = mended || gdbm_needs_recovery(d->file);
        string copy;
        if (damaged && !mended && keep_damaged(pag, copy) == 0)
            dprintfx(D_ALWAYS, "SpoolDb: the damaged %s is kept as %s\n", pag.data(), copy.data());
        if ((err = recover_pair(d, pag, damaged)) != 0) {
            dbm_close(d);
            return err;
        }
    }
    if (!had_pag || !had_dir) {
        // Our own mode, not the umask's; then make the new names durable.
        if ((!had_pag && ::fchmod(dbm_pagfno(d), static_cast<mode_t>(mode)) != 0) ||
            (!had_dir && ::fchmod(dbm_dirfno(d), static_cast<mode_t>(mode)) != 0)) {
            err = errno;
            dbm_close(d);
            return err;
        }
        if ((err = sync_new_pair(d, pag)) != 0) {
            dbm_close(d);
            return err;
        }
    }
    _db = d;
    if (!writable) {
        // The journal's changes are read too; nothing is written.
        int fd = ::open(journal.data(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            JournalScan scan;
            err = read_journal(fd, scan);
            ::close(fd);
            for (auto &e : scan.entries)
                _changes[e.key] = Change{e.removed, -1, 0, std::move(e.value)};
        } else if (errno != ENOENT) {
            err = errno;
        }
        if (err != 0) closeFiles();
        return err;
    }
    if ((err = openForWriting(legacy, !had_pag)) != 0) closeFiles();
    return err;
}

int SpoolDb::openForWriting(bool legacy, bool created) {
    string pag = pagName(_base), journal = journalName(_base);
    // What an interrupted checkpoint or compress left.
    ::unlink(hidden_beside(pag, ".checkpoint").data());
    bool had = exists(journal);
    int fd = ::open(journal.data(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    _journal = fd;
    struct stat pst;
    mode_t mode = ::fstat(dbm_pagfno(handle(_db)), &pst) == 0 ? pst.st_mode & 07777
                                                              : static_cast<mode_t>(_mode);
    if (!had) {
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return errno;
        if (int err = sync_directory(journal)) return err;
        if (legacy)
            dprintfx(D_ALWAYS, "SpoolDb: %s now keeps its changes in the journal %s\n", pag.data(),
                     journal.data());
    }
    JournalScan scan;
    if (int err = read_journal(fd, scan)) return err;
    _next_seq = std::max(scan.last_seq + 1, clock_seq());
    // Records are written from the end of the whole ones on, over whatever
    // follows them (a record cut off, zeros, records of an earlier turn).
    _journal_size = scan.whole;
    _journal_alloc = scan.size;
    if (created && scan.whole > 0) {
        // The journal of a pair that is no longer there: its changes belong
        // to no queue.
        dprintfx(D_ALWAYS, "SpoolDb: the journal %s of a removed pair is discarded\n",
                 journal.data());
        return cutJournal();
    }
    for (auto &e : scan.entries) _changes[e.key] = Change{e.removed, -1, 0, std::move(e.value)};
    if (!scan.entries.empty()) {
        // The last writer did not end cleanly: its changes go into the pair
        // now, and a record it left cut off with them.
        dprintfx(D_ALWAYS,
                 "SpoolDb: %s was not closed cleanly: %zu changes of its journal are replayed\n",
                 pag.data(), scan.entries.size());
        return checkpoint();
    }
    nextCheckpoint();
    return 0;
}

void SpoolDb::closeFiles() {
    if (_db != nullptr) dbm_close(handle(_db));
    _db = nullptr;
    if (_journal >= 0) ::close(_journal);
    _journal = -1;
    _journal_size = 0;
    _journal_alloc = 0;
    _changes.clear();
}

void SpoolDb::close() {
    if (_db != nullptr && _journal >= 0 && _journal_size > 0) {
        int rc = checkpoint();
        if (rc != 0)
            dprintfx(D_ALWAYS,
                     "SpoolDb: the changes of %s stay in its journal, they cannot be written "
                     "into the pair, errno = %d\n",
                     _base.data(), rc);
    }
    // Everything is in the pair: the journal's space is given back.
    if (_db != nullptr && _journal >= 0 && _journal_size == 0 && _journal_alloc > 0 &&
        (::ftruncate(_journal, 0) != 0 || sync_data(_journal) != 0))
        dprintfx(D_ALWAYS, "SpoolDb: %s cannot be emptied, errno = %d\n", journalName(_base).data(),
                 errno);
    closeFiles();
}

void SpoolDb::abandon() { closeFiles(); }

int SpoolDb::fetch(const string &key, Bytes &value) {
    if (_db == nullptr) return EBADF;
    auto it = _changes.find(key);
    if (it != _changes.end()) {
        if (it->second.removed) return ENOENT;
        return changedValue(it->second, value);
    }
    ::datum k{const_cast<char *>(key.data()), key.length()};
    ::datum v = gdbm_fetch(gfile(_db), k);
    if (v.dptr == nullptr) return db_errno(gfile(_db));
    value.assign(v.dptr, v.dptr + v.dsize);
    std::free(v.dptr);
    return 0;
}

int SpoolDb::changedValue(const Change &c, Bytes &value) const {
    if (c.at < 0) {
        value = c.value;
        return 0;
    }
    if (_journal < 0) return EBADF;
    value.resize(c.length);
    size_t got = 0;
    while (got < value.size()) {
        ssize_t n = ::pread(_journal, value.data() + got, value.size() - got,
                            static_cast<off_t>(c.at + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int SpoolDb::append(const string &key, const Bytes *value, int64_t *value_at) {
    if (_db == nullptr) return EBADF;
    if (_journal < 0) return EBADF;
    if (value && value->size() > UINT32_MAX) return EFBIG;
    Bytes record = encode_record(_next_seq, key, value);
    int64_t end = _journal_size + static_cast<int64_t>(record.size());
    if (end > _journal_alloc) {
        static const std::vector<char> zeros(static_cast<size_t>(journal_step), 0);
        int64_t want = (end + journal_step - 1) / journal_step * journal_step;
        for (int64_t at = _journal_alloc; at < want;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(want - at, journal_step));
            ssize_t w = ::pwrite(_journal, zeros.data(), n, static_cast<off_t>(at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            at += w;
            _journal_alloc = std::max(_journal_alloc, at);
        }
    }
    // A failed write leaves the end where it was: the next record goes over
    // what it left, which never reads as a whole record.
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = ::pwrite(_journal, record.data() + done, record.size() - done,
                             static_cast<off_t>(_journal_size + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    if (value_at) *value_at = _journal_size + static_cast<int64_t>(record_header + key.length());
    _next_seq++;
    _journal_size = end;
    return 0;
}

int SpoolDb::store(const string &key, const Bytes &value) {
    int64_t at = -1;
    if (int rc = append(key, &value, &at)) return rc;
    _changes[key] = Change{false, at, static_cast<uint32_t>(value.size()), Bytes()};
    fault("stored", _base, key);
    return checkpointDue();
}

int SpoolDb::remove(const string &key) {
    if (_db == nullptr) return EBADF;
    auto it = _changes.find(key);
    if (it != _changes.end()) {
        if (it->second.removed) return ENOENT;
    } else {
        GDBM_FILE f = gfile(_db);
        gdbm_clear_error(f);
        if (!gdbm_exists(f, {const_cast<char *>(key.data()), key.length()})) {
            gdbm_error e = gdbm_last_errno(f);
            return e == GDBM_NO_ERROR || e == GDBM_ITEM_NOT_FOUND ? ENOENT : db_errno(f);
        }
    }
    if (int rc = append(key, nullptr)) return rc;
    _changes[key] = Change{true, -1, 0, Bytes()};
    return checkpointDue();
}

int SpoolDb::keys(std::vector<string> &out) {
    out.clear();
    if (_db == nullptr) return EBADF;
    GDBM_FILE f = gfile(_db);
    ::datum k = gdbm_firstkey(f);
    while (k.dptr != nullptr) {
        string key(k.dptr, k.dsize);
        if (_changes.find(key) == _changes.end()) out.push_back(key);
        ::datum next = gdbm_nextkey(f, k);
        std::free(k.dptr);
        k = next;
    }
    int err = db_errno(f);
    if (err != 0 && err != ENOENT) return err;
    for (auto &c : _changes)
        if (!c.second.removed) out.push_back(c.first);
    return 0;
}

int SpoolDb::sync() {
    if (_db == nullptr) return EBADF;
    if (int rc = fault("sync", _base, string())) return rc;
    return sync_data(_journal >= 0 ? _journal : dbm_pagfno(handle(_db)));
}

int SpoolDb::dataDescriptor() {
    if (_db == nullptr) {
        errno = EBADF;
        return -1;
    }
    return ::fcntl(_journal >= 0 ? _journal : dbm_pagfno(handle(_db)), F_DUPFD_CLOEXEC, 0);
}

int SpoolDb::syncDescriptor(int fd) { return sync_data(fd); }

void SpoolDb::setFaultHook(FaultHook hook) { fault_hook.store(hook); }

int SpoolDb::fault(const char *point, const string &base, const string &key) {
    FaultHook hook = fault_hook.load();
    return hook ? hook(point, base, key) : 0;
}

int64_t SpoolDb::fileSize() {
    if (_db == nullptr) return 0;
    struct stat pag, dir;
    if (::fstat(dbm_pagfno(handle(_db)), &pag) != 0 || ::fstat(dbm_dirfno(handle(_db)), &dir) != 0)
        return 0;
    return static_cast<int64_t>(pag.st_size) + static_cast<int64_t>(dir.st_size) + _journal_size;
}

void SpoolDb::setCheckpointBytes(int64_t bytes) {
    _checkpoint_bytes = bytes;
    nextCheckpoint();
}

void SpoolDb::nextCheckpoint() {
    int64_t bound = _checkpoint_bytes;
    struct stat st;
    if (bound <= 0) {
        int64_t pag = _db != nullptr && ::fstat(dbm_pagfno(handle(_db)), &st) == 0 ? st.st_size : 0;
        bound = std::min(std::max(pag, default_checkpoint_min), default_checkpoint_max);
    }
    _checkpoint_at = _journal_size + bound;
}

int SpoolDb::checkpointDue() {
    if (_journal_size < _checkpoint_at) return 0;
    int rc = checkpoint();
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS,
             "SpoolDb: the journal of %s cannot be written into the pair, errno = %d; its "
             "changes stay in the journal\n",
             _base.data(), rc);
    if (_db == nullptr) return rc;
    nextCheckpoint();
    return 0;
}

int SpoolDb::cutJournal() {
    // The first record's header cleared: what follows it no longer reads.
    static const char zeros[record_header] = {};
    if (_journal_alloc > 0 && ::pwrite(_journal, zeros, sizeof zeros, 0) != sizeof zeros)
        return errno != 0 ? errno : EIO;
    if (int rc = sync_data(_journal)) return rc;
    _journal_size = 0;
    _changes.clear();
    nextCheckpoint();
    return 0;
}

int SpoolDb::install(const string &path) {
    string pag = pagName(_base);
    if (::rename(path.data(), pag.data()) != 0) {
        int err = errno;
        ::unlink(path.data());
        return err;
    }
    // The new data file's name must be durable before the journal that
    // also holds its changes is cut.
    int err = sync_directory(pag);
    dbm_close(handle(_db));
    _db = nullptr;
    if (err != 0) return err;
    DBM *d = open_pair(_base, _flags & ~(O_CREAT | O_TRUNC | O_EXCL), _mode, err);
    if (d == nullptr) return err;
    _db = d;
    return cutJournal();
}

int SpoolDb::checkpoint() {
    if (_db == nullptr || _journal < 0) return EBADF;
    if (_changes.empty()) return _journal_size > 0 ? cutJournal() : 0;
    string tmp = hidden_beside(pagName(_base), ".checkpoint");
    ::unlink(tmp.data());
    int pag_fd = dbm_pagfno(handle(_db));
    struct stat st;
    if (::fstat(pag_fd, &st) != 0) return errno;
    if (int err = copy_file(pag_fd, tmp, st.st_mode & 07777)) return err;
    GDBM_FILE g = gdbm_open(tmp.data(), 0, GDBM_WRITER | GDBM_NOMMAP | GDBM_NOLOCK,
                            static_cast<int>(st.st_mode & 07777), nullptr);
    int err = 0;
    if (g == nullptr) {
        err = gdbm_check_syserr(gdbm_errno) && errno != 0 ? errno : EIO;
        ::unlink(tmp.data());
        return err;
    }
    Bytes value;
    for (auto &c : _changes) {
        ::datum k{const_cast<char *>(c.first.data()), c.first.length()};
        if (c.second.removed) {
            if (gdbm_delete(g, k) != 0 && gdbm_last_errno(g) != GDBM_ITEM_NOT_FOUND)
                err = db_errno(g);
        } else if ((err = changedValue(c.second, value)) == 0) {
            ::datum v{value.data(), static_cast<int>(value.size())};
            if (gdbm_store(g, k, v, GDBM_REPLACE) != 0) err = db_errno(g);
        }
        if (err != 0) break;
    }
    if (err == 0 && gdbm_sync(g) != 0) err = db_errno(g);
    if (gdbm_close(g) != 0 && err == 0) err = EIO;
    if (err != 0) {
        ::unlink(tmp.data());
        return err;
    }
    return install(tmp);
}

int SpoolDb::compress() {
    if (_db == nullptr) return EBADF;
    // The new pair is written beside the old one under a name that the
    // spool's clean-up of per-job files does not match.
    string tmp = hidden_beside(_base, ".compress");
    string tmp_pag = pagName(tmp), tmp_dir = dirName(tmp);
    ::unlink(tmp_pag.data());
    ::unlink(tmp_dir.data());

    struct stat old_pag;
    if (::fstat(dbm_pagfno(handle(_db)), &old_pag) != 0) return errno;
    int err = 0;
    DBM *fresh = open_pair(tmp, O_RDWR | O_CREAT, static_cast<int>(old_pag.st_mode & 07777), err);
    if (fresh == nullptr) return err;
    auto give_up = [&](int e) {
        dbm_close(fresh);
        ::unlink(tmp_pag.data());
        ::unlink(tmp_dir.data());
        return e;
    };
    mode_t keep = old_pag.st_mode & 07777;
    if (::fchmod(dbm_pagfno(fresh), keep) != 0 || ::fchmod(dbm_dirfno(fresh), keep) != 0)
        return give_up(errno);

    std::vector<string> all;
    if ((err = keys(all)) != 0) return give_up(err);
    Bytes value;
    for (const string &key : all) {
        if ((err = fetch(key, value)) != 0) return give_up(err);
        ::datum k{const_cast<char *>(key.data()), key.length()};
        ::datum v{value.data(), static_cast<int>(value.size())};
        if (gdbm_store(fresh->file, k, v, GDBM_INSERT) != 0) return give_up(db_errno(fresh->file));
    }
    gdbm_count_t copied = 0;
    if (gdbm_count(fresh->file, &copied) != 0 || copied != all.size()) return give_up(EIO);
    if (gdbm_sync(fresh->file) != 0) return give_up(db_errno(fresh->file));
    if (::fsync(dbm_dirfno(fresh)) != 0) return give_up(errno);
    dbm_close(fresh);

    // The marker first (its content is the same for every pair), then the
    // data file: each rename is atomic, so the pair is always whole.
    string dir = dirName(_base);
    if (::rename(tmp_dir.data(), dir.data()) != 0) {
        err = errno;
        ::unlink(tmp_pag.data());
        ::unlink(tmp_dir.data());
        return err;
    }
    return install(tmp_pag);
}
