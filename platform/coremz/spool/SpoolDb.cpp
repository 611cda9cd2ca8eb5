// Built on gdbm's ndbm layer, which keeps the data in "<base>.pag" (a gdbm
// file) and writes a small marker file "<base>.dir" beside it. The marker
// holds no data, so compress() only has to replace the ".pag" atomically.
//
// This file includes the dbm header, whose `datum` is not the core's; no
// header of the core that uses the core's `datum` may be included here.
#include "coremz/spool/SpoolDb.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// Every change of the data file is written to it when the change ends
// (gdbm writes its changed buckets and header at the end of each update),
// so flushing the file is enough; the marker holds no data.
int sync_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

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

}  // namespace

SpoolDb::SpoolDb() : _db(nullptr), _good_size(-1), _flags(0), _mode(0) {}

SpoolDb::~SpoolDb() { close(); }

int SpoolDb::open(const string &base, int flags, int mode) {
    close();
    _base = base;
    _flags = flags;
    _mode = mode;
    string pag = pagName(base), dir = dirName(base);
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
    bool mended = false;
    if (had_pag && writable) {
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
    // Nothing in the file tells whether its last writer ended cleanly, and a
    // change cut between its bucket and its header can leave space in use
    // on the free list, which a later change would overwrite: a pair opened
    // for writing is always rebuilt from its buckets first.
    if (had_pag && writable) {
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
    return settled(0);
}

void SpoolDb::close() {
    if (_db != nullptr) dbm_close(handle(_db));
    _db = nullptr;
    _good_size = -1;
}

int SpoolDb::settled(int rc) {
    struct stat st;
    if (rc == 0 && _db != nullptr && ::fstat(dbm_pagfno(handle(_db)), &st) == 0)
        _good_size = st.st_size;
    return rc;
}

void SpoolDb::abandon() {
    int64_t good = _good_size;
    close();
    if (good < 0) return;
    int fd = ::open(pagName(_base).data(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > good) {
        if (::ftruncate(fd, good) == 0 && ::fsync(fd) == 0)
            dprintfx(D_ALWAYS, "SpoolDb: %s cut back to %lld bytes after a failed write\n",
                     pagName(_base).data(), static_cast<long long>(good));
    }
    ::close(fd);
}

int SpoolDb::fetch(const string &key, Bytes &value) {
    if (_db == nullptr) return EBADF;
    ::datum k{const_cast<char *>(key.data()), key.length()};
    ::datum v = gdbm_fetch(gfile(_db), k);
    if (v.dptr == nullptr) return db_errno(gfile(_db));
    value.assign(v.dptr, v.dptr + v.dsize);
    std::free(v.dptr);
    return 0;
}

int SpoolDb::store(const string &key, const Bytes &value) {
    if (_db == nullptr) return EBADF;
    ::datum k{const_cast<char *>(key.data()), key.length()};
    ::datum v{const_cast<char *>(value.data()), static_cast<int>(value.size())};
    if (gdbm_store(gfile(_db), k, v, GDBM_REPLACE) != 0) return db_errno(gfile(_db));
    settled(0);
    fault("stored", _base, key);
    return 0;
}

int SpoolDb::remove(const string &key) {
    if (_db == nullptr) return EBADF;
    ::datum k{const_cast<char *>(key.data()), key.length()};
    if (gdbm_delete(gfile(_db), k) != 0) return db_errno(gfile(_db));
    return settled(0);
}

int SpoolDb::keys(std::vector<string> &out) {
    out.clear();
    if (_db == nullptr) return EBADF;
    GDBM_FILE f = gfile(_db);
    ::datum k = gdbm_firstkey(f);
    while (k.dptr != nullptr) {
        out.push_back(string(k.dptr, k.dsize));
        ::datum next = gdbm_nextkey(f, k);
        std::free(k.dptr);
        k = next;
    }
    int err = db_errno(f);
    return err == ENOENT ? 0 : err;
}

int SpoolDb::sync() {
    if (_db == nullptr) return EBADF;
    if (int rc = fault("sync", _base, string())) return rc;
    return sync_data(dbm_pagfno(handle(_db)));
}

int SpoolDb::dataDescriptor() {
    if (_db == nullptr) {
        errno = EBADF;
        return -1;
    }
    return ::fcntl(dbm_pagfno(handle(_db)), F_DUPFD_CLOEXEC, 0);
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
    return static_cast<int64_t>(pag.st_size) + static_cast<int64_t>(dir.st_size);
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
    string pag = pagName(_base), dir = dirName(_base);
    if (::rename(tmp_dir.data(), dir.data()) != 0 || ::rename(tmp_pag.data(), pag.data()) != 0) {
        err = errno;
        ::unlink(tmp_pag.data());
        ::unlink(tmp_dir.data());
        return err;
    }
    if ((err = sync_directory(pag)) != 0)
        dprintfx(D_ALWAYS, "SpoolDb::compress: cannot sync the directory of %s, errno = %d\n",
                 pag.data(), err);
    close();
    DBM *d = open_pair(_base, _flags & ~(O_CREAT | O_TRUNC | O_EXCL), _mode, err);
    if (d == nullptr) return err;
    _db = d;
    return settled(0);
}
