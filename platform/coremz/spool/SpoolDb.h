// The key/value store beneath the spool queues: a dbm-style file pair whose
// data lives in "<base>.pag" and "<base>.dir", and a journal of the changes
// made since the pair was last written, "<dir>/.<name>.journal".
//
// The pair is never changed in place. Every store and remove is appended to
// the journal (key, value, a sequence number and a checksum) and kept in
// memory; sync() makes the journal durable, which makes every change written
// before it durable. Once the journal has grown past a bound, and at a clean
// close, the pair is rewritten from a copy with the journal's changes applied
// and renamed into place, and the journal is cut (checkpoint). A process
// killed at any moment therefore leaves a whole pair, the old one or the new
// one, and a journal whose whole records, replayed in order onto either,
// give every change that was synced; a record cut off at the end was never
// synced and is dropped. An empty journal means the last writer ended
// cleanly: the next open reads the pair as it is.
//
// Writes can also be made durable outside the owner's lock through a
// descriptor of the journal (dataDescriptor, syncDescriptor), which is how
// the queues sync the changes of many callers at once. compress() rewrites
// the pair without dead space the same way.
//
// Results are 0 or an errno value. No lock: the owning queue serialises
// every call.
#ifndef COREMZ_SPOOLDB_H
#define COREMZ_SPOOLDB_H

#include <cstdint>
#include <map>
#include <vector>

#include "coremz/runtime/string.h"

// The checksum of the journal's records: the CRC-32 of zlib, continued from
// crc (0 to begin).
uint32_t spoolCrc32(uint32_t crc, const char *p, size_t n);

class SpoolDb {
  public:
    typedef std::vector<char> Bytes;

    SpoolDb();
    ~SpoolDb();
    SpoolDb(const SpoolDb &) = delete;
    SpoolDb &operator=(const SpoolDb &) = delete;

    // Opens or creates base + ".pag" / ".dir" and the journal beside them.
    // flags as for open(2) (O_RDWR, O_CREAT; O_RDONLY to read only, which
    // reads the journal too and changes nothing). Files this call creates
    // get exactly `mode` whatever the umask, and the directory is synced so
    // their names survive a crash. A pair is created only where neither
    // file exists: one file without the other, or an empty data file, is a
    // damaged pair (EUCLEAN), never the start of a new one. Opened for
    // writing, a journal that holds changes (its last writer did not end
    // cleanly) is replayed into the pair at once. A pair without a journal
    // was written in place by an earlier release: it is rebuilt from its
    // buckets with gdbm's recovery first, so that one left by a process
    // killed in the middle of a change reads back whole; a data file found
    // damaged is kept as "<dir>/.<name>.pag.damaged" and the log says what
    // the rebuild kept.
    int open(const string &base, int flags, int mode);
    // A clean close: the journal's changes are written into the pair first.
    void close();
    // Closes after a failed call, leaving the journal as it is for the next
    // open (which drops a record that a failed write left cut off).
    void abandon();
    bool isOpen() const { return _db != nullptr; }
    const string &base() const { return _base; }

    // ENOENT when the key is missing.
    int fetch(const string &key, Bytes &value);
    // Writes or replaces.
    int store(const string &key, const Bytes &value);
    // ENOENT when the key is missing.
    int remove(const string &key);
    // Every key: the pair's in the database's own order, then those only
    // the journal holds.
    int keys(std::vector<string> &out);
    int sync();
    // A new descriptor of the journal (of the data file when read only; the
    // caller closes it), or -1 with errno set; syncDescriptor makes what was
    // written before the call durable. 0 or an errno value.
    int dataDescriptor();
    static int syncDescriptor(int fd);

    // Bytes of the pair and the journal.
    int64_t fileSize();
    int compress();
    // Writes the journal's changes into the pair now and cuts the journal.
    int checkpoint();
    // The journal's size past which a change is followed by a checkpoint;
    // 0 (the default) for the built-in rule (the pair's size, at least 64
    // MiB and at most 256 MiB: a checkpoint copies and syncs the whole pair
    // on the path of the change that crosses the bound, and the journal's
    // changes are held in memory until then).
    void setCheckpointBytes(int64_t bytes);

    // The names of the files for a base path.
    static string pagName(const string &base) { return base + ".pag"; }
    static string dirName(const string &base) { return base + ".dir"; }
    static string journalName(const string &base);

    // For tests: a function called at the points where a fault can be
    // injected; a non-zero result is taken as that errno value. Points:
    // "stored" (a record is in the journal, not yet synced; key named),
    // "sync" (a sync of the journal is about to begin), "synced" (a queue's
    // sync() has made every change written before it durable; the result is
    // not looked at), and, from the spool's file syncs, "file-sync" (the key
    // holds the descriptor's number) and "dir-sync". Null: no faults.
    typedef int (*FaultHook)(const char *point, const string &base, const string &key);
    static void setFaultHook(FaultHook hook);
    static int fault(const char *point, const string &base, const string &key);

  private:
    // A change the journal holds and the pair does not yet. A stored value
    // is read back from the journal where it was written (at, length), so
    // that the values are not held twice, in the file and in memory; only
    // the changes read from a journal this store does not write (read-only
    // opens, the replay at open) are kept in value.
    struct Change {
        bool removed;
        int64_t at = -1;
        uint32_t length = 0;
        Bytes value;
    };
    // The value of a change that is not a removal. 0 or an errno value.
    int changedValue(const Change &c, Bytes &value) const;

    int openForWriting(bool legacy, bool created);
    // Appends one change (value null: a removal); cut back on failure.
    // value_at: where the value's bytes begin in the journal.
    int append(const string &key, const Bytes *value, int64_t *value_at = nullptr);
    // A checkpoint once the journal has grown past its bound; 0 unless the
    // store can no longer be used.
    int checkpointDue();
    // Makes the pair at path (a new file beside the data file) the data
    // file, opens it and cuts the journal.
    int install(const string &path);
    int cutJournal();
    void nextCheckpoint();
    void closeFiles();

    void *_db;  // the dbm handle
    string _base;
    int _flags;
    int _mode;
    int _journal;            // descriptor, -1 when read only
    int64_t _journal_size;   // the end of its whole records
    int64_t _journal_alloc;  // the file's length
    uint64_t _next_seq;
    int64_t _checkpoint_bytes;
    int64_t _checkpoint_at;
    std::map<string, Change> _changes;
};

#endif
