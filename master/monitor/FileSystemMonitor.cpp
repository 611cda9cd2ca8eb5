/*
 * Measures the free bytes or inodes of file systems through statFn and turns crossings of bounds
 * into log lines, mails, drains and switches. A pass runs from the timer's work() through each
 * monitor's check() to its thresholds, which call lowAction or highAction. The timer owns its
 * monitors and they own their thresholds; the FsActions is borrowed and must outlive them. On a
 * rebuild the old set has to exist until the new one is constructed, since its state is read
 * there.
 */
#include "master/monitor/FileSystemMonitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

const uint32_t REISER_MAGIC = 0x52654973;

const char *const SIZE_NAME = "File System Size";
const char *const INODE_NAME = "Available Inodes";

// The texts for one facility bit. Each starts with a newline because it is appended to the mail
// body as a line of its own, and the table's order is also the order of the drain and resume
// calls.
struct FacilityText {
    int bit;
    const char *low;
    const char *high;
};
const FacilityText facility_texts[] = {
    {Threshhold::LOGS, "\nMirozen logs are being stopped", "\nMirozen logs are being resumed"},
    {Threshhold::SAVELOGS, "\nMirozen savelogs are being stopped",
     "\nMirozen savelogs are being resumed"},
    {Threshhold::SCHEDD, "\nSchedd is being drained", "\nSchedd is being resumed"},
    {Threshhold::STARTD, "\nStartd is being drained", "\nStartd is being resumed"},
    {Threshhold::HISTORY, "\nAccounting is being turned off", "\nAccounting is being turned on"},
    {Threshhold::RESERVATION_HISTORY, "\nReservation accounting is being turned off",
     "\nReservation accounting is being turned on"},
};

// The switches made after the mail, in their order.
void switches(FsActions *a, int flags, int on) {
    // SCHEDD and STARTD have no switch here: they are drained or resumed earlier, while the mail
    // body is built.
    if (flags & Threshhold::LOGS) a->enableLogs(on);
    if (flags & Threshhold::SAVELOGS) a->enableSavelogs(on);
    if (flags & Threshhold::HISTORY) a->enableAccounting(on);
    if (flags & Threshhold::RESERVATION_HISTORY) a->enableReservationAccounting(on);
}

int real_statfs(const char *path, struct statfs *out) { return ::statfs(path, out); }

bool same_fsid(const struct statfs &a, const struct statfs &b) {
    int x[2], y[2];
    memcpy(x, &a.f_fsid, sizeof x);
    memcpy(y, &b.f_fsid, sizeof y);
    return x[0] == y[0] && x[1] == y[1];
}

}  // namespace

// ------------------------------------------------------------ thresholds

Threshhold::Threshhold(Role role, const char *name, const char *unit, int64_t lower, int64_t upper,
                       FsActions *actions)
    : _role(role),
      _name(name),
      _unit(unit),
      _lower(lower),
      _upper(upper),
      _actions(actions),
      _previous(lower + 1) {}

// Divides by 1024 until the value is under 1024 or the prefixes run out: 52428800 with unit B
// becomes 51200, then 50, and gives "50.000 MB". A smaller value is printed as an integer, and
// with an empty unit its trailing space is stripped.
std::string Threshhold::scaled(int64_t value, const char *unit) {
    static const char *const prefixes[] = {"", "K", "M", "G", "T", "P"};
    double v = double(value);
    int p = 0;
    while ((v >= 1024.0 || v <= -1024.0) && p < 5) {
        v /= 1024.0;
        p++;
    }
    char buf[64];
    if (p == 0)
        snprintf(buf, sizeof buf, "%" PRId64 " %s", value, unit ? unit : "");
    else
        snprintf(buf, sizeof buf, "%.3f %s%s", v, prefixes[p], unit ? unit : "");
    std::string s = buf;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void Threshhold::setFacility(int bit, int on) {
    if (on)
        _facilities |= bit;
    else
        _facilities &= ~bit;
}

// State 1 is above, state 0 below, and only a crossing of the far bound changes it. With bounds
// 100 and 200, a fall to 100 does nothing and 99 fires low; then 200 does nothing and 201 fires
// high. Swinging around one bound therefore sends no repeated mail.
void Threshhold::check(int64_t value, const std::string &description) {
    // Stored before an action runs, because text() reports it as the current value.
    _value = value;
    if (_state == 1) {
        if (_previous >= _lower && value < _lower) {
            lowAction(description);
            _state = 0;
        }
    } else if (_previous <= _upper && value > _upper) {
        highAction(description);
        _state = 1;
    }
    _previous = value;
}

// The old _previous is not copied, as it belongs to other bounds: with a last value of 10 and a
// new upper bound of 3, a next check of 10 would find _previous already above the bound and fire
// nothing. The old threshold keeps its own _suspended bits, but deleting it resumes nothing.
void Threshhold::carryOver(const Threshhold &old) {
    _state = old._state;
    _suspended = old._suspended;
    // The next check judges the value against this threshold's bounds:
    // below (state 0) a rise over the upper bound fires; above (state 1) a
    // fall under the lower bound does.
    _previous = _state == 1 ? _lower : _upper;
}

std::string Threshhold::text(const std::string &description, const char *what,
                             int64_t bound) const {
    return description + "\n" + _name + what + scaled(bound, _unit.c_str()) +
           "\nit is currently at " + scaled(_value, _unit.c_str());
}

void Threshhold::lowAction(const std::string &description) {
    if (!_actions) return;
    std::string subject, body;
    int stop = 0;
    if (_role == NOTIFY) {
        subject = _name + " Low";
        body = text(description, " has fallen below the specified lower Notify threshhold of ",
                    _lower);
    } else if (_role == SUSPEND) {
        subject = "Mirozen suspended";
        body = text(description, " has fallen below the specified lower Suspend threshhold of ",
                    _lower);
        stop = _facilities;
        for (const FacilityText &f : facility_texts) {
            if (!(stop & f.bit)) continue;
            body += f.low;
            if (f.bit == SCHEDD) _actions->drain(1);
            if (f.bit == STARTD) _actions->drain(2);
        }
    } else {
        subject = "Mirozen terminated";
        body = "Mirozen is being terminated because " +
               text(description, " has fallen below the specified lower Terminate threshhold of ",
                    _lower);
        // Logging is switched on so that the reason for the termination can be logged even after a
        // suspend stopped the logs, then put back as it was. The mail goes out before shutdown().
        int was = _actions->enableLogs(1);
        dprintfx(D_ALWAYS, "%s\n", body.c_str());
        _actions->enableLogs(was);
        _actions->mail(subject, body);
        _actions->shutdown();
        return;
    }
    dprintfx(D_ALWAYS, "%s\n", body.c_str());
    _actions->mail(subject, body);
    // Switching comes last so that the line above is written before the logs are stopped. The bits
    // kept in _suspended let a later resume undo just what was stopped, even if _facilities
    // differs by then. A notify threshold leaves stop at 0.
    if (stop) {
        switches(_actions, stop, 0);
        _suspended |= stop;
    }
}

// Extends body and resumes the two daemons only; the callers then log and mail the body and pass
// the same flags to switches().
void Threshhold::resume(int flags, std::string &body) {
    for (const FacilityText &f : facility_texts) {
        if (!(flags & f.bit)) continue;
        body += f.high;
        if (f.bit == SCHEDD) _actions->resume(1);
        if (f.bit == STARTD) _actions->resume(2);
    }
}

void Threshhold::highAction(const std::string &description) {
    if (!_actions) return;
    std::string subject, body;
    if (_role == NOTIFY) {
        subject = "Filesystem Space recovered";
        body =
            text(description,
                 " has recovered and is now above specified upper Notify threshhold of ", _upper);
    } else if (_role == SUSPEND) {
        subject = "Mirozen resumed";
        body = text(description, " has risen above the upper Suspend threshhold of ", _upper);
        // What was stopped, also by the set this one replaced.
        int flags = _suspended;
        resume(flags, body);
        dprintfx(D_ALWAYS, "%s\n", body.c_str());
        _actions->mail(subject, body);
        switches(_actions, flags, 1);
        _suspended = 0;
        return;
    } else {
        return;  // a terminate threshold only returns to above
    }
    dprintfx(D_ALWAYS, "%s\n", body.c_str());
    _actions->mail(subject, body);
}

void Threshhold::resumeSuspended(const std::string &why) {
    // Only the suspend role sets these bits, so the timer can call this on thresholds of every
    // role.
    if (!_actions || !_suspended) return;
    std::string body = why;
    int flags = _suspended;
    resume(flags, body);
    dprintfx(D_ALWAYS, "%s\n", body.c_str());
    _actions->mail("Mirozen resumed", body);
    switches(_actions, flags, 1);
    _suspended = 0;
}

// ------------------------------------------------------------ monitors

FileSystemMonitor::StatFn FileSystemMonitor::statFn = real_statfs;

FileSystemMonitor::FileSystemMonitor(Kind kind, const std::string &dir) : _kind(kind) {
    memset(&_st, 0, sizeof _st);
    _dirs.push_back(dir);
    _have_st = statFn(dir.c_str(), &_st) == 0;
}

FileSystemMonitor::~FileSystemMonitor() {
    for (Threshhold *t : _thresholds) delete t;
}

// The search compares file system IDs and not kinds, so list must hold monitors of one kind. A
// caller tells a new monitor, which has no thresholds yet, by the list having grown.
FileSystemMonitor *FileSystemMonitor::create(Kind kind, const std::string &dir,
                                             std::vector<FileSystemMonitor *> &list) {
    const char *what = kind == SIZE ? "FileSystemSizeMonitor" : "FileSystemInodeMonitor";
    struct statfs st;
    if (statFn(dir.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n",
                 __PRETTY_FUNCTION__, what, dir.c_str(), strerror(errno));
        return nullptr;
    }
    if (kind == INODE && uint32_t(st.f_type) == REISER_MAGIC) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %1$s because it is a Reiser "
                 "Filesystem which does not limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    for (FileSystemMonitor *m : list) {
        if (m->_have_st && same_fsid(m->_st, st)) {
            m->addDir(dir);
            return m;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: creating new %s\n", __PRETTY_FUNCTION__, what);
    FileSystemMonitor *m = new FileSystemMonitor(kind, dir);
    list.push_back(m);
    return m;
}

void FileSystemMonitor::addDir(const std::string &dir) {
    for (const std::string &d : _dirs)
        if (d == dir) return;
    _dirs.push_back(dir);
}

void FileSystemMonitor::addThreshhold(Threshhold *t) { _thresholds.push_back(t); }

void FileSystemMonitor::setFacility(int bit, int on) {
    for (Threshhold *t : _thresholds) t->setFacility(bit, on);
}

int FileSystemMonitor::refresh() {
    if (_dirs.empty()) return 1;
    // One directory is enough, as create() grouped them by file system.
    _have_st = statFn(_dirs[0].c_str(), &_st) == 0;
    return _have_st ? 1 : 0;
}

// The factors are widened before the product, which can pass 32 bits: 2097152 blocks of 4096 bytes
// are 8589934592 bytes.
int64_t FileSystemMonitor::value() const {
    if (_kind == SIZE) return int64_t(_st.f_bavail) * int64_t(_st.f_bsize);
    return int64_t(_st.f_ffree);
}

// A monitor whose last statfs failed matches nothing.
bool FileSystemMonitor::sameFileSystem(const FileSystemMonitor &o) const {
    return _kind == o._kind && _have_st && o._have_st && same_fsid(_st, o._st);
}

void FileSystemMonitor::check() {
    // After a failure the thresholds are not run, so their states stay as they were for the next
    // pass.
    if (!refresh()) {
        dprintfx(D_ALWAYS,
                 "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError "
                 "was %s\n",
                 __PRETTY_FUNCTION__, _dirs.empty() ? "" : _dirs[0].c_str(), strerror(errno));
        return;
    }
    // Built at the first successful check and then kept, so directories have to be added before
    // it; the timer's constructor adds them all ahead of its first pass.
    if (_description.empty()) {
        unsigned int id[2];
        memcpy(id, &_st.f_fsid, sizeof id);
        char buf[64];
        snprintf(buf, sizeof buf, "%x %x", id[0], id[1]);
        _description = std::string("Filesystem ID = ") + buf + "\nDirectory(ies) =";
        for (size_t i = 0; i < _dirs.size(); i++) _description += (i ? ", " : " ") + _dirs[i];
    }
    int64_t v = value();
    dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s%s\n", __PRETTY_FUNCTION__,
             _description.c_str(), Threshhold::scaled(v, _kind == SIZE ? "B" : "").c_str(),
             _kind == SIZE ? " bytes" : "");
    // Thresholds run in the order they were added: terminate, suspend, notify. The loop goes on
    // after a terminate has fired, so one low value can fire all three.
    for (Threshhold *t : _thresholds) t->check(v, _description);
}

// ------------------------------------------------------------ the set

std::string directoryPart(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash + 1);
}

FileSystemIntervalTimer::FileSystemIntervalTimer(const FsSettings &s, FsActions *actions,
                                                 FileSystemIntervalTimer *old, bool start) {
    struct Dir {
        const std::string *path;
        int bit;
        const char *name;
    };
    const Dir dirs[] = {
        {&s.logDir, Threshhold::LOGS, "log"},
        {&s.savelogDir, Threshhold::SAVELOGS, "savelogs"},
        {&s.spoolDir, Threshhold::SCHEDD, "spool"},
        {&s.executeDir, Threshhold::STARTD, "execute"},
        {&s.historyDir, Threshhold::HISTORY, "history"},
        {&s.reservationDir, Threshhold::RESERVATION_HISTORY, "reservation history"}};
    std::vector<FileSystemMonitor *> sizes, inodes;
    for (const Dir &d : dirs) {
        if (d.path->empty()) {
            dprintfx(D_FULLDEBUG, "%s directory is not monitored\n", d.name);
            continue;
        }
        dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s directory: %s\n", d.name,
                 d.path->c_str());
        for (int k = 0; k < 2; k++) {
            FileSystemMonitor::Kind kind =
                k == 0 ? FileSystemMonitor::SIZE : FileSystemMonitor::INODE;
            std::vector<FileSystemMonitor *> &list = k == 0 ? sizes : inodes;
            size_t before = list.size();
            FileSystemMonitor *m = FileSystemMonitor::create(kind, *d.path, list);
            if (!m) continue;
            if (list.size() != before) {
                const int64_t(*b)[2] = k == 0 ? s.size : s.inode;
                const char *name = k == 0 ? SIZE_NAME : INODE_NAME;
                const char *unit = k == 0 ? "B" : "";
                m->addThreshhold(
                    new Threshhold(Threshhold::TERMINATE, name, unit, b[2][0], b[2][1], actions));
                m->addThreshhold(
                    new Threshhold(Threshhold::SUSPEND, name, unit, b[1][0], b[1][1], actions));
                m->addThreshhold(
                    new Threshhold(Threshhold::NOTIFY, name, unit, b[0][0], b[0][1], actions));
            }
            // Done for a shared monitor too: with log, spool and execute on one file system the
            // mask grows to 1 + 4 + 8 = 13, and a suspend there stops all three.
            m->setFacility(d.bit, 1);
        }
    }
    _monitors = sizes;
    _monitors.insert(_monitors.end(), inodes.begin(), inodes.end());

    // State is taken over before work() runs, or a value still below a bound would fire a second
    // time. The old set is not deleted here.
    if (old) {
        for (FileSystemMonitor *om : old->_monitors) {
            FileSystemMonitor *nm = nullptr;
            for (FileSystemMonitor *m : _monitors)
                if (m->sameFileSystem(*om)) nm = m;
            for (Threshhold *ot : om->thresholds()) {
                Threshhold *nt = nullptr;
                if (nm)
                    for (Threshhold *t : nm->thresholds())
                        if (t->role() == ot->role()) nt = t;
                if (nt)
                    nt->carryOver(*ot);
                else
                    ot->resumeSuspended(om->description() +
                                        "\nThis file system is no longer monitored.");
            }
        }
    }
    work();
    if (start && s.minutes > 0) update_interval(s.minutes * 60000);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // Comes first, because a timer pass during the deletes would walk freed monitors.
    stop();
    for (FileSystemMonitor *m : _monitors) delete m;
    _monitors.clear();
}

void FileSystemIntervalTimer::IntervalAction() { work(); }

void FileSystemIntervalTimer::work() {
    for (FileSystemMonitor *m : _monitors) m->check();
}

void FileSystemIntervalTimer::destroy(void *timer) {
    // The pointer must have been a FileSystemIntervalTimer pointer when it became void, as the
    // cast back adjusts nothing.
    delete static_cast<FileSystemIntervalTimer *>(timer);
}
