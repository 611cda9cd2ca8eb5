// The schedd's two accounting files.
//
// The job history file receives one record for every step that ends
// (Completed, Removed or Not Run), written as soon as it ends; at the job's
// end the steps not yet written follow. A step read back from the job
// queue at start-up goes through appendOnce: an earlier process may have
// written its record and died before the step's "written" mark was stored,
// and the record is then not written a second time. A record an earlier process was
// killed in the middle of is cut off before the first append. A record is the step's job routed
// in the history context with that one step (FileRecordStream framing; the
// core's JobHistoryReader reads it back), flushed and synced to disk before
// the append returns (in a spool batch, before the batch's commit returns).
// The file stays open from record to record: before each record the file
// open is checked against the path, and a file an administrator moved away,
// replaced or removed is left for the one at the path (made anew when there
// is none). The reservation history file receives the text of each removed
// reservation occurrence.
//
// A write that fails switches accounting of that kind off (the daemon's
// accounting flag bit) and mails the administrators once, after the file's
// lock is released; it stays off until ControlAccounting (113/145) or a
// configuration pass switches it on again.
//
// All access to one file (appends, GetHistory's init/complete, the object's
// construction and destruction) is serialised by its write lock. Lock
// order: a step's write lock, then the job history file lock.
#ifndef SCHEDD_HISTORYFILE_H
#define SCHEDD_HISTORYFILE_H

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "coremz/net/TransAction.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class Context;
class FileDesc;
class FileRecordStream;
class Reservation;
class Step;

// Accounting flag bits of the daemon.
enum {
    ACCT_JOB_BIT = 0x1,
    ACCT_DETAIL_BIT = 0x2,
    ACCT_VALIDATE_BIT = 0x4,
    ACCT_RESERVATION_BIT = 0x8
};

class HistoryFile {
  public:
    // flags: the daemon's accounting flags, read at each acctEnabled() and
    // cleared bit by bit by a failed write; mode: the file's permission.
    HistoryFile(const char *path, const char *lockName, std::atomic<int> *flags, unsigned mode);
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    // (Re)opens the file for reading and appending, created with the mode
    // when missing; the mode is then set on the open descriptor. Never fails
    // to its caller: the descriptor stays null. Nothing is opened once the
    // daemon shuts down.
    virtual void open();
    virtual void close();
    // 1 when written; 0 when the write failed (accounting is then off).
    virtual int append(Context *what) = 0;
    // For readers: takes the write lock and (re)opens the file. -2 no file,
    // -1 empty, 1 ready at offset 0. The lock stays held in every case
    // until complete().
    virtual int init();
    // Truncates to length 0 when truncate is non-zero, closes the file when
    // its accounting is off, and releases the lock init() took.
    virtual void complete(int truncate);
    virtual bool acctEnabled() = 0;

    const string &path() const { return _path; }
    FileDesc *descriptor() const { return _fd; }
    unsigned mode() const { return _mode; }

    // Set from the start of the daemon's shut-down: open() opens nothing.
    static std::atomic<bool> shuttingDown;

  protected:
    void lock(const char *caller);
    void unlock(const char *caller);
    // Clears bit in the flags; true when it was set.
    bool disable(int bit);

    string _path;
    FileDesc *_fd = nullptr;
    Semaphore _lock{1, 0, 0};
    const char *_lock_name;
    std::atomic<int> *_flags;
    unsigned _mode;
};

class JobHistoryFile : public HistoryFile {
  public:
    JobHistoryFile(const char *path, std::atomic<int> *flags, unsigned mode);
    ~JobHistoryFile() override;

    void open() override;
    void close() override;
    // what: the ended step (a Step of a job).
    int append(Context *what) override;
    // The same for a step an earlier process may have written already: when
    // the file holds a record of this step of this submission (step id and
    // the job's queue date), the step is marked written and 1 is given
    // without a second record. The file's records are read once, at the
    // first call.
    int appendOnce(Step *step);
    // Test hook: called after each record is appended, before the caller
    // stores the step's mark.
    static void setAppendedHook(void (*hook)());
    bool acctEnabled() override;

    // The step's usage under D_ACCOUNT or D_ACCOUNT_DETAIL.
    static void display_step_usage(Step *step);

  private:
    // Cuts off the end of a record an earlier process was killed in the
    // middle of writing (once, at the first append).
    void cutRecordCutShort();
    // Syncs the record just appended, or leaves the sync to the thread's
    // SpoolBatch (on a descriptor of its own) when one is open.
    void syncAppended();
    // Opens the file for the next record unless the one open is still the
    // file at the path: a file moved away, replaced or removed (by an
    // administrator between two records) is left for the one now at the
    // path, made anew when there is none. The mode is set again when it
    // was changed.
    void openForAppend();
    int appendStep(Step *step, bool mayBeWritten);
    // Whether the file already holds a record of the step's end (under the
    // lock); reads the records the first time.
    bool alreadyWritten(Step *step);
    static std::string recordKey(const Step *step);

    FileRecordStream *_stream = nullptr;
    // A copy of the open file's descriptor for the syncs left to a batch
    // (made at the first such sync after an open, shared by every sync of
    // a batch until the file is closed).
    struct SyncCopy;
    std::shared_ptr<SyncCopy> _sync_copy;
    // Whether the file's end was checked for a record cut short.
    bool _tail_checked = false;
    // The keys of the records in the file, once read.
    std::unique_ptr<std::unordered_set<std::string>> _written;
};

class ReservationHistoryFile : public HistoryFile {
  public:
    ReservationHistoryFile(const char *path, std::atomic<int> *flags, unsigned mode);
    ~ReservationHistoryFile() override;

    // what: a reservation; each occurrence it has to record is written.
    int append(Context *what) override;
    // The same with the texts given: each is written and synced in order,
    // all are tried when one fails. 1 all written, 0 a failure.
    int appendTexts(const string &reservationId, const std::vector<string> &texts);
    bool acctEnabled() override;
};

// The transaction the history writer installs on its thread while it routes
// a job: only the ended step goes out among the job's steps.
class HistoryFileTransaction : public TransAction {
  public:
    explicit HistoryFileTransaction(const string &stepId);
    ~HistoryFileTransaction() override;
    void do_command() override {}
    int enableRoute(Element *e) override;

  private:
    string _step_id;
};

// The mails of a failed history write to the administrators (MIROZ_ADMIN).
void mailHistoryFailure(const string &jobName, int err);
void mailReservationHistoryFailure(const string &reservationId, int err);

#endif
