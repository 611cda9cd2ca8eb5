/*
 * Keeps a step's records in a small text file that is read and rewritten as a whole. A save or
 * append goes through put, which loads the current records, changes the list and hands it to
 * store; a restore goes through collect, which loads the file and picks out one kind. No records
 * are cached between calls, so a new object on the same path sees what an earlier one wrote.
 * Changes to one file must come one at a time, because put reads and then rewrites with no lock
 * held.
 */
#include "coremz/spool/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/runtime/debug.h"

// File layout: one record per line,
//   <kind> i <int>
//   <kind> w <window> <lid>
//   <kind> s <length>:<bytes>
// where the text's bytes may hold any character, newlines included.

namespace {

// The leading-dot test turns away "." and ".." too, and a name without '/' cannot lead out of the
// directory.
bool usable_name(const string &id) {
    if (id.empty() || id.data()[0] == '.') return false;
    return strchr(id.data(), '/') == nullptr;
}

// Reads a decimal int at p (an optional '-', then digits); advances p.
bool read_int(const char *&p, const char *end, long long &v) {
    const char *s = p;
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') {
        // A lone '-' is no number: p goes back to where it stood before the sign.
        p = s;
        return false;
    }
    long long n = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n is at most 0xffffffff when it is next multiplied by ten
        // and a long run of digits cannot overflow it.
        if (n > 0xffffffffLL) return false;
        ++p;
    }
    v = neg ? -n : n;
    return true;
}

// Appends the file's bytes to out. missing is set only when the open fails with ENOENT, which lets
// load tell a step without records from a file it cannot read. O_NOFOLLOW makes the open fail if
// the path itself is a symbolic link.
bool read_file(const char *path, std::string &out, bool &missing) {
    missing = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

StatusFile::StatusFile(const string &directory, const string &step_id)
    : _usable(usable_name(step_id) && !directory.empty()) {
    _path = directory + "/" + step_id + ".status";
}

// A missing file gives an empty list and OK. The first thing out of place fails the whole load,
// and records may by then hold the lines before it, so a caller must not use the list after
// FAILED.
int StatusFile::load(std::vector<Record> &records) {
    records.clear();
    std::string text;
    bool missing = false;
    if (!read_file(_path.data(), text, missing)) return missing ? OK : FAILED;
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        Record r{0, 0, 0, 0, string()};
        long long v = 0;
        if (!read_int(p, end, v) || v <= 0 || v > 0x7fffffff) return FAILED;
        r.kind = int(v);
        // For "8 i 1" p stands just after the 8 here; the three characters are space, form letter,
        // space, and p then moves on to the 1.
        if (end - p < 3 || p[0] != ' ' || p[2] != ' ') return FAILED;
        r.form = p[1];
        p += 3;
        if (r.form == INT) {
            if (!read_int(p, end, v)) return FAILED;
            r.a = int(v);
        } else if (r.form == PAIR) {
            if (!read_int(p, end, v)) return FAILED;
            r.a = int(v);
            if (p >= end || *p++ != ' ' || !read_int(p, end, v)) return FAILED;
            r.b = int(v);
        } else if (r.form == TEXT) {
            // The length is checked against the bytes left before the text is taken. Taking the
            // text by its length is what lets it hold newlines and colons without ending the
            // record.
            if (!read_int(p, end, v) || v < 0 || p >= end || *p++ != ':' || v > end - p)
                return FAILED;
            r.text = string(p, int(v));
            p += v;
        } else {
            return FAILED;
        }
        // The last record needs its newline too, so a file cut just before it does not load.
        if (p >= end || *p++ != '\n') return FAILED;
        records.push_back(r);
    }
    return OK;
}

// A pair 7, 2 of kind 104 becomes "104 w 7 2", and the text "eth0:1" of kind 110 becomes "110 s
// 6:eth0:1", each closed by a newline.
int StatusFile::store(const std::vector<Record> &records) {
    std::string out;
    char num[64];
    for (const Record &r : records) {
        snprintf(num, sizeof num, "%d %c ", r.kind, r.form);
        out += num;
        if (r.form == INT) {
            snprintf(num, sizeof num, "%d", r.a);
            out += num;
        } else if (r.form == PAIR) {
            snprintf(num, sizeof num, "%d %d", r.a, r.b);
            out += num;
        } else {
            snprintf(num, sizeof num, "%d:", r.text.length());
            out += num;
            out.append(r.text.data(), size_t(r.text.length()));
        }
        out += '\n';
    }
    // O_EXCL refuses a name that exists, so a .new file left by a writer that died has to go
    // first.
    string tmp = _path + ".new";
    ::unlink(tmp.data());
    int fd = ::open(tmp.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the status file %s: %s\n", tmp.data(), strerror(errno));
        return FAILED;
    }
    const char *p = out.data();
    size_t left = out.size();
    // write may take only part of the bytes; p and left carry the rest into the next turn.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            dprintfx(D_ALWAYS, "Cannot write the status file %s: %s\n", tmp.data(),
                     strerror(errno));
            ::close(fd);
            ::unlink(tmp.data());
            return FAILED;
        }
        p += n;
        left -= size_t(n);
    }
    // The order matters: the bytes are synced before the rename gives them the status file's name.
    // When a step fails, the old file stays in place.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.data(), _path.data()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the status file %s: %s\n", _path.data(), strerror(errno));
        ::unlink(tmp.data());
        return FAILED;
    }
    return OK;
}

// Kinds below 1 are refused because load would reject the file that held them. An unreadable file
// does not stop the change: the list starts empty, so the new record is kept and the old ones are
// given up.
int StatusFile::put(const Record &r, bool replace) {
    if (!_usable || r.kind <= 0) return FAILED;
    std::vector<Record> records;
    if (load(records) != OK) {
        dprintfx(D_ALWAYS, "The status file %s cannot be read; it is written anew.\n",
                 _path.data());
        records.clear();
    }
    if (replace) {
        std::vector<Record> kept;
        for (const Record &o : records)
            if (o.kind != r.kind) kept.push_back(o);
        records.swap(kept);
    }
    records.push_back(r);
    return store(records);
}

int StatusFile::collect(int kind, char form, std::vector<Record> &out) {
    if (!_usable) return FAILED;
    std::vector<Record> records;
    if (load(records) != OK) return FAILED;
    out.clear();
    for (const Record &r : records) {
        if (r.kind != kind) continue;
        // Only records of the wanted kind have their form checked; other kinds may mix freely in
        // the file.
        if (r.form != form) return FAILED;
        out.push_back(r);
    }
    return out.empty() ? NO_RECORD : OK;
}

// The fields a form does not use are passed as zero or empty, and store does not write them.
int StatusFile::save(int kind, int value) { return put({kind, INT, value, 0, string()}, true); }
int StatusFile::save(int kind, const string &value) { return put({kind, TEXT, 0, 0, value}, true); }
int StatusFile::save(int kind, const _adapter_window &w) {
    return put({kind, PAIR, w.window, w.lid, string()}, true);
}
int StatusFile::append(int kind, int value) { return put({kind, INT, value, 0, string()}, false); }
int StatusFile::append(int kind, const string &value) {
    return put({kind, TEXT, 0, 0, value}, false);
}
int StatusFile::append(int kind, const _adapter_window &w) {
    return put({kind, PAIR, w.window, w.lid, string()}, false);
}

int StatusFile::restore(int kind, int &value) {
    std::vector<Record> r;
    int rc = collect(kind, INT, r);
    // collect answers OK only with at least one record, so back() exists; on other results the
    // caller's value is left as it was.
    if (rc == OK) value = r.back().a;
    return rc;
}

int StatusFile::restore(int kind, string &value) {
    std::vector<Record> r;
    int rc = collect(kind, TEXT, r);
    if (rc == OK) value = r.back().text;
    return rc;
}

int StatusFile::restore(int kind, std::vector<string> &values) {
    std::vector<Record> r;
    int rc = collect(kind, TEXT, r);
    for (const Record &x : r) values.push_back(x.text);
    return rc;
}

int StatusFile::restore(int kind, std::vector<_adapter_window> &values) {
    std::vector<Record> r;
    int rc = collect(kind, PAIR, r);
    for (const Record &x : r) values.push_back({x.a, x.b});
    return rc;
}

int StatusFile::remove() {
    if (!_usable) return FAILED;
    if (::unlink(_path.data()) != 0 && errno != ENOENT) return FAILED;
    return OK;
}
