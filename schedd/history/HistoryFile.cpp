#include "schedd/history/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Step.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "schedd/history/ScheddJobMail.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

std::atomic<bool> HistoryFile::shuttingDown{false};

namespace {

void (*appended_hook)() = nullptr;

const char *const SHARED_LOCK_NAME = "History File Lock";

string program_name() {
    MzNetProcess *p = MzNetProcess::theMzNetProcess;
    return p && !p->programName().empty() ? p->programName() : string("Miroz_schedd");
}

string official_host_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

// One body line: the catalog text without its closing newline (the mailer
// ends every line).
void add_line(Mailer &m, const string &text) {
    std::string t(text.data());
    while (!t.empty() && t.back() == '\n') t.pop_back();
    m.append_line("%s", t.c_str());
}

void send_admin_mail(const string &first, const string &second) {
    string prog = program_name();
    string host = official_host_name();
    string subject, line;
    dprintfToBuf(subject, 2, 20, 54, "%s: Problem with history file.", prog.data());
    LocalMailer m;
    m.initialize(ScheddJobMail::adminRecipients().data(), "", subject.data());
    add_line(m, first);
    add_line(m, second);
    dprintfToBuf(line, 2, 20, 57,
                 "%s: Re-enable with: mzctl -h %s reconfig or mzctl -h %s recycle.\n", prog.data(),
                 host.data(), host.data());
    add_line(m, line);
    m.send();
}

void sync_directory_of(const string &path) {
    std::string p(path.data());
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// The thread's record for the routing filter; null on a thread the core
// does not know.
Thread *thread_record() {
    return Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
}

// Where the file's whole records end: the offset after the last fragment
// that ends a record. A record cut short (a process killed while it wrote
// it) leaves bytes after that offset; -1 when the file cannot be read.
off_t whole_records_end(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    off_t at = 0, whole = 0;
    while (at + 4 <= st.st_size) {
        unsigned char mark[4];
        if (pread(fd, mark, sizeof mark, at) != ssize_t(sizeof mark)) return -1;
        uint32_t w = (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) |
                     (uint32_t(mark[2]) << 8) | uint32_t(mark[3]);
        off_t next = at + 4 + off_t(w & 0x7fffffffu);
        if (next > st.st_size) break;
        at = next;
        if (w & 0x80000000u) whole = at;
    }
    return whole;
}

}  // namespace

// A descriptor of its own for a sync left to a batch: the history file may
// be closed or reopened before the batch commits.
struct JobHistoryFile::SyncCopy {
    explicit SyncCopy(int fd) : fd(fd) {}
    ~SyncCopy() { ::close(fd); }
    SyncCopy(const SyncCopy &) = delete;
    SyncCopy &operator=(const SyncCopy &) = delete;
    int fd;
};

void mailHistoryFailure(const string &jobName, int err) {
    string prog = program_name();
    string first, second;
    dprintfToBuf(first, 2, 20, 55, "%s: Error appending job %s to the history file, errno = %d.\n",
                 prog.data(), jobName.data(), err);
    dprintfToBuf(second, 2, 20, 56, "%s: Accounting has been disabled on machine: %s.\n",
                 prog.data(), official_host_name().data());
    send_admin_mail(first, second);
}

void mailReservationHistoryFailure(const string &reservationId, int err) {
    string prog = program_name();
    string first, second;
    dprintfToBuf(
        first, 2, 20, 60,
        "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
        prog.data(), reservationId.data(), err);
    dprintfToBuf(second, 2, 20, 61,
                 "%s: Accounting for reservations has been disabled on machine: %s.\n", prog.data(),
                 official_host_name().data());
    send_admin_mail(first, second);
}

// ---- HistoryFile ----

HistoryFile::HistoryFile(const char *path, const char *lockName, std::atomic<int> *flags,
                         unsigned mode)
    : _path(path ? path : ""), _lock_name(lockName), _flags(flags), _mode(mode & 07777) {}

HistoryFile::~HistoryFile() {
    if (_fd) {
        _fd->close();
        delete _fd;
        _fd = nullptr;
    }
}

void HistoryFile::lock(const char *caller) { mz_write_lock(_lock, SHARED_LOCK_NAME, caller); }

void HistoryFile::unlock(const char *caller) { mz_unlock(_lock, SHARED_LOCK_NAME, caller); }

bool HistoryFile::disable(int bit) {
    if (_flags == nullptr) return false;
    return (_flags->fetch_and(~bit) & bit) != 0;
}

void HistoryFile::open() {
    close();
    if (shuttingDown.load()) return;
    dprintfx(D_SCHEDD, "%s: Attempting to open %s with permission %03o\n",
             "virtual void HistoryFile::open()", _path.data(), _mode);
    if (_path.empty()) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.data(), ENOENT);
        return;
    }
    struct stat before;
    bool existed = stat(_path.data(), &before) == 0;
    _fd = FileDesc::open(_path.data(), O_RDWR | O_CREAT | O_APPEND, _mode);
    if (_fd == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.data(), errno);
        return;
    }
    // A file made now is on disk only once its directory entry is.
    if (!existed) sync_directory_of(_path);
    // The mode is set on the file now open, whether it was just made (the
    // umask may have narrowed it) or was there before.
    if (fchmod(_fd->fd(), _mode) != 0) {
        char mode_text[8];
        snprintf(mode_text, sizeof mode_text, "%03o", _mode);
        dprintfx(D_ALWAYS | D_NLS, 20, 31,
                 "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n", program_name().data(),
                 _path.data(), mode_text);
    }
}

void HistoryFile::close() {
    if (_fd) {
        _fd->close();
        delete _fd;
        _fd = nullptr;
    }
}

int HistoryFile::init() {
    lock("virtual int HistoryFile::init()");
    open();
    if (_fd == nullptr) return -2;
    off_t end = _fd->lseek(0, SEEK_END);
    if (end < 1) return -1;
    if (_fd->lseek(0, SEEK_SET) != 0) return -2;
    return 1;
}

void HistoryFile::complete(int truncate) {
    if (truncate && _fd) {
        if (ftruncate(_fd->fd(), 0) != 0)
            dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", _path.data(),
                     errno);
        else
            _fd->sync();
    }
    if (!acctEnabled()) close();
    unlock("virtual void HistoryFile::complete(int)");
}

// ---- JobHistoryFile ----

JobHistoryFile::JobHistoryFile(const char *path, std::atomic<int> *flags, unsigned mode)
    : HistoryFile(path, "Job History File Lock", flags, mode) {
    const SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, _lock_name,
                               "JobHistoryFile::JobHistoryFile(const String&)");
    open();
}

JobHistoryFile::~JobHistoryFile() {
    const SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, _lock_name,
                               "virtual JobHistoryFile::~JobHistoryFile()");
    close();
}

void JobHistoryFile::open() {
    HistoryFile::open();
    if (_fd) _stream = new FileRecordStream(_fd, 0, FileRecordStream::BUFFER_SIZE);
}

void JobHistoryFile::cutRecordCutShort() {
    // Once, before the first append: the file is checked after the daemon's
    // start, when what is logged goes to its log.
    if (_tail_checked || !_fd) return;
    _tail_checked = true;
    off_t size = _fd->lseek(0, SEEK_END);
    off_t whole = whole_records_end(_fd->fd());
    if (whole < 0 || size <= whole) return;
    if (ftruncate(_fd->fd(), whole) == 0 && _fd->sync() == 0)
        dprintfx(D_ALWAYS,
                 "The history file %s ends in a record cut short (%lld bytes after offset %lld); "
                 "they are cut off.\n",
                 _path.data(), (long long)(size - whole), (long long)whole);
    else
        dprintfx(D_ALWAYS, "Cannot cut the record cut short off the history file %s: %s\n",
                 _path.data(), strerror(errno));
}

void JobHistoryFile::close() {
    delete _stream;
    _stream = nullptr;
    _sync_copy.reset();
    HistoryFile::close();
}

void JobHistoryFile::openForAppend() {
    if (_fd && _stream && !shuttingDown.load()) {
        struct stat atPath, open;
        // The file open is still the one at the path while the path names
        // it and it was not removed (a removed file's number may be given
        // to a new file at the path).
        if (stat(_path.data(), &atPath) == 0 && fstat(_fd->fd(), &open) == 0 &&
            atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino && open.st_nlink > 0) {
            if ((open.st_mode & 07777) != _mode && fchmod(_fd->fd(), _mode) != 0) {
                char mode_text[8];
                snprintf(mode_text, sizeof mode_text, "%03o", _mode);
                dprintfx(D_ALWAYS | D_NLS, 20, 31,
                         "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                         program_name().data(), _path.data(), mode_text);
            }
            return;
        }
    }
    open();
}

void JobHistoryFile::syncAppended() {
    if (SpoolBatch::open()) {
        if (!_sync_copy) {
            int copy = ::fcntl(_fd->fd(), F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) _sync_copy = std::make_shared<SyncCopy>(copy);
        }
        if (_sync_copy) {
            std::shared_ptr<SyncCopy> own = _sync_copy;
            string path = _path;
            // Keyed by the open file: a file moved away within the batch
            // keeps the sync of the records it took.
            SpoolBatch::defer(own.get(), [own, path](bool) {
                if (::fsync(own->fd) == 0) return 0;
                int err = errno;
                dprintfx(D_ALWAYS, "Cannot sync the history file %s, errno = %d (%s).\n",
                         path.data(), err, strerror(err));
                return err;
            });
            return;
        }
    }
    _fd->sync();
}

bool JobHistoryFile::acctEnabled() { return _flags && (_flags->load() & ACCT_JOB_BIT) != 0; }

void JobHistoryFile::setAppendedHook(void (*hook)()) { appended_hook = hook; }

std::string JobHistoryFile::recordKey(const Step *step) {
    const Job *job = step->job();
    std::string key = step->id().data();
    key.push_back('\0');
    key += std::to_string(job ? (long long)job->queue_date : 0LL);
    return key;
}

bool JobHistoryFile::alreadyWritten(Step *step) {
    if (!_written) {
        _written = std::make_unique<std::unordered_set<std::string>>();
        JobHistoryReader reader(_path.data());
        if (reader.open() == 0) {
            int status = 0;
            while (Job *j = reader.next(status)) {
                // The reader hands out a reference on each job.
                RefHolder<Job> held = RefHolder<Job>::adopt(j, "JobHistoryReader");
                UiLink<Step> *cur = nullptr;
                if (Step *s = j->getFirstStep(cur)) _written->insert(recordKey(s));
                held.release();
            }
            if (status < 0)
                dprintfx(D_ALWAYS,
                         "The history file %s cannot be read past record %d (%s); steps written "
                         "after it are not recognised.\n",
                         _path.data(), reader.records(), reader.error().c_str());
            dprintfx(D_FULLDEBUG,
                     "%d record(s) of the history file %s read to recognise the steps written "
                     "before this start.\n",
                     reader.records(), _path.data());
        }
    }
    return _written->count(recordKey(step)) != 0;
}

int JobHistoryFile::append(Context *what) {
    Step *step = dynamic_cast<Step *>(what);
    return step ? appendStep(step, false) : 0;
}

int JobHistoryFile::appendOnce(Step *step) { return step ? appendStep(step, true) : 0; }

int JobHistoryFile::appendStep(Step *step, bool mayBeWritten) {
    static const char *sig = "virtual int JobHistoryFile::append(Context*)";
    display_step_usage(step);
    Job *job = step->job();
    string jobId = job ? job->id() : string();
    string jobName = job ? job->name : string();

    lock(sig);
    // The file stays open from record to record; a move of it by an
    // administrator takes effect at the next record.
    openForAppend();
    // A record that an earlier schedd was killed in the middle of writing
    // goes before anything is appended: glued to it, the next record could
    // not be read back. Its step was not marked written, so it is written
    // again whole.
    cutRecordCutShort();
    // A whole record of this step's end from before the restart: the mark
    // was lost with the process that wrote it, the record was not.
    if (mayBeWritten && _fd && alreadyWritten(step)) {
        step->history_mark = 1;
        unlock(sig);
        dprintfx(D_ALWAYS,
                 "Step %s is in the history file already (written before this start); it is not "
                 "written again.\n",
                 step->id().data());
        return 1;
    }
    RefHolder<HistoryFileTransaction> tx(new HistoryFileTransaction(step->id()), sig);
    // The record is for no peer: whatever machine the thread is talking to,
    // every field is written (the peer's version must not thin the record).
    // The thread's transaction and peer are put back before the
    // transaction goes, on every way out.
    struct ThreadTransaction {
        Thread *record;
        TransAction *previous = nullptr;
        Machine *previousPeer = nullptr;
        ThreadTransaction(Thread *record, TransAction *tx) : record(record) {
            if (!record) return;
            previous = record->current_transaction;
            previousPeer = record->current_machine;
            record->current_transaction = tx;
            record->current_machine = nullptr;
        }
        ThreadTransaction(const ThreadTransaction &) = delete;
        ThreadTransaction &operator=(const ThreadTransaction &) = delete;
        ~ThreadTransaction() { restore(); }
        void restore() {
            if (!record) return;
            record->current_transaction = previous;
            record->current_machine = previousPeer;
            record = nullptr;
        }
    } current(thread_record(), tx.get());
    Thread *record = current.record;

    int err = 0;
    bool failed = false;
    // endRecord syncs the record itself when no batch is open.
    bool synced = false;
    if (_fd == nullptr) {
        err = ENOENT;
        failed = true;
    } else if (_stream == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: Failed to update job history file for job %s. historyStream = NULL.\n", sig,
                 jobId.data());
        err = EBADF;
        failed = true;
    } else if (job == nullptr || record == nullptr) {
        // Without the thread's record the routing filter cannot hold the
        // other steps back: nothing is written.
        dprintfx(D_ALWAYS, "%s: step %s cannot be routed here (%s).\n", sig, step->id().data(),
                 job == nullptr ? "no job" : "no thread record");
        err = EINVAL;
        failed = true;
    } else {
        _stream->setRouteFlag(Step::HISTORY_ROUTE_FLAG);
        errno = 0;
        Element *e = job;
        // In a spool batch the record is written here and synced by the
        // batch (syncAppended below), not by the stream on its own.
        const bool batched = SpoolBatch::open();
        if (_stream->beginRecord() && Element::route_encode(*_stream, e) &&
            (batched ? _stream->endofrecord(TRUE) && _stream->get_fd() >= 0
                     : _stream->endRecord())) {
            step->history_mark = 1;
            synced = !batched;
        } else {
            err = _stream->lastError() ? _stream->lastError() : (errno ? errno : EIO);
            _stream->abandonRecord();
            failed = true;
        }
        // A stream that failed half-way cannot be used again: the next
        // append opens the file again.
        if (failed) {
            delete _stream;
            _stream = nullptr;
        }
    }
    if (_fd && !synced) syncAppended();

    current.restore();
    tx.release();
    bool wasOn = false;
    if (failed) wasOn = disable(ACCT_JOB_BIT);
    if (!failed && _written) _written->insert(recordKey(step));
    unlock(sig);

    if (failed) {
        dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", jobId.data(),
                 jobName.data(), err);
        // One mail for the write that switched accounting off.
        if (wasOn) mailHistoryFailure(jobName, err);
        return 0;
    }
    if (appended_hook) appended_hook();
    return 1;
}

namespace {

void usage_lines(const char *head, const DispatchUsage &u) {
    dprintfx(
        D_ACCOUNT | D_ACCOUNT_DETAIL,
        "%s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = "
        "%6d.%6.6d\n",
        head, int(u.starter_rusage.ru_stime.tv_sec), int(u.starter_rusage.ru_stime.tv_usec),
        int(u.starter_rusage.ru_utime.tv_sec), int(u.starter_rusage.ru_utime.tv_usec),
        int(u.step_rusage.ru_stime.tv_sec), int(u.step_rusage.ru_stime.tv_usec),
        int(u.step_rusage.ru_utime.tv_sec), int(u.step_rusage.ru_utime.tv_usec));
}

}  // namespace

void JobHistoryFile::display_step_usage(Step *step) {
    if (step == nullptr || !dprintf_flag_is_set(D_ACCOUNT | D_ACCOUNT_DETAIL)) return;
    dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Job Step Id: %s\n", step->id().data());
    usage_lines("Overall Step", step->usage_total());
    UiLink<MachineUsage> *mcur = nullptr;
    for (int i = 0, n = step->machine_usage.count(); i < n; i++) {
        MachineUsage *mu = step->machine_usage.next(mcur);
        if (mu == nullptr) continue;
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Machine %s\n", mu->machine_name.data());
        UiLink<DispatchUsage> *dcur = nullptr;
        for (int j = 0, m = mu->dispatches.count(); j < m; j++) {
            DispatchUsage *du = mu->dispatches._list.next(dcur);
            if (du == nullptr) continue;
            string head = string("Dispatch ") + du->eventCount();
            usage_lines(head.data(), *du);
            UiLink<EventUsage> *ecur = nullptr;
            for (int k = 0, o = du->events.count(); k < o; k++) {
                EventUsage *ev = du->events._list.next(ecur);
                if (ev == nullptr) continue;
                DispatchUsage copy;
                copy.starter_rusage = ev->starter_rusage;
                copy.step_rusage = ev->step_rusage;
                string ehead = string("Event ") + ev->event_name;
                usage_lines(ehead.data(), copy);
            }
        }
    }
}

// ---- ReservationHistoryFile ----

ReservationHistoryFile::ReservationHistoryFile(const char *path, std::atomic<int> *flags,
                                               unsigned mode)
    : HistoryFile(path, "Reservation History File Lock", flags, mode) {
    const SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, _lock_name,
                               "ReservationHistoryFile::ReservationHistoryFile(const String&)");
    open();
}

ReservationHistoryFile::~ReservationHistoryFile() {
    const SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, _lock_name,
                               "virtual ReservationHistoryFile::~ReservationHistoryFile()");
    close();
}

bool ReservationHistoryFile::acctEnabled() {
    return _flags && (_flags->load() & ACCT_RESERVATION_BIT) != 0;
}

int ReservationHistoryFile::append(Context *what) {
    Reservation *r = dynamic_cast<Reservation *>(what);
    if (r == nullptr) return 0;
    std::vector<string> texts;
    for (int i = 0, n = r->history_pending_occurrences.size(); i < n; i++) {
        int occurrence = r->history_pending_occurrences[i];
        Reservation *from = r;
        Reservation *current = r->firstOccurrence();
        if (current && current != r && current->occurrence_id == occurrence) from = current;
        string text;
        from->getHistory(text, occurrence);
        texts.push_back(text);
    }
    return appendTexts(r->id, texts);
}

int ReservationHistoryFile::appendTexts(const string &reservationId,
                                        const std::vector<string> &texts) {
    static const char *sig = "virtual int ReservationHistoryFile::append(Context*)";
    lock(sig);
    open();
    int failures = 0, err = 0;
    if (_fd == nullptr) {
        failures = 1;
        err = ENOENT;
    } else {
        for (const string &text : texts) {
            errno = 0;
            ssize_t n = text.length() > 0 ? _fd->write(text.data(), size_t(text.length())) : 0;
            if (n < ssize_t(text.length())) {
                failures++;
                err = errno ? errno : EIO;
            }
            if (_fd->sync() != 0) {
                failures++;
                err = errno;
            }
        }
    }
    bool wasOn = failures ? disable(ACCT_RESERVATION_BIT) : false;
    unlock(sig);
    if (failures) {
        dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
                 reservationId.data(), err);
        if (wasOn) mailReservationHistoryFailure(reservationId, err);
        return 0;
    }
    return 1;
}

// ---- HistoryFileTransaction ----

HistoryFileTransaction::HistoryFileTransaction(const string &stepId)
    : TransAction(0), _step_id(stepId) {}

HistoryFileTransaction::~HistoryFileTransaction() {}

int HistoryFileTransaction::enableRoute(Element *e) {
    if (e == nullptr) return 0;
    if (e->sub_type() != Step::route_type) return 1;
    Step *s = dynamic_cast<Step *>(e);
    return s != nullptr && s->id() == _step_id;
}
