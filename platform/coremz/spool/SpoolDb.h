// The key/value file pair beneath the spool queues: a dbm-style database
// whose data lives in "<base>.pag" and "<base>.dir".
//
// Writes (store, remove) reach the files at once; sync() makes everything
// written so far durable (the data file flushed: the marker file holds no
// data and is synced when it is made). Writes can also be made durable
// outside the owner's lock through a descriptor of the data file
// (dataDescriptor, syncDescriptor), which is how the queues sync the
// changes of many callers at once. compress()
// rewrites the pair without dead space under other names and renames it
// into place, so a crash at any moment leaves either the old or the new
// pair, each complete.
//
// Results are 0 or an errno value. No lock: the owning queue serialises
// every call.
#ifndef COREMZ_SPOOLDB_H
#define COREMZ_SPOOLDB_H

#include <cstdint>
#include <vector>

#include "coremz/runtime/string.h"

class SpoolDb {
  public:
    typedef std::vector<char> Bytes;

    SpoolDb();
    ~SpoolDb();
    SpoolDb(const SpoolDb &) = delete;
    SpoolDb &operator=(const SpoolDb &) = delete;

    // Opens or creates base + ".pag" / ".dir". flags as for open(2)
    // (O_RDWR, O_CREAT; O_RDONLY to read only). Files this call creates get
    // exactly `mode` whatever the umask, and the directory is synced so
    // their names survive a crash. A pair is created only where neither
    // file exists: one file without the other, or an empty data file, is a
    // damaged pair (EUCLEAN), never the start of a new one. Opened for
    // writing, an existing data file is first rebuilt from its buckets with
    // gdbm's recovery, so that one left by a process killed in the middle of
    // a change reads back whole and takes changes safely; a file found
    // damaged is kept as "<dir>/.<name>.pag.damaged" and the log says what
    // the rebuild kept.
    int open(const string &base, int flags, int mode);
    void close();
    // Closes after a failed call: a write that failed part way leaves bytes
    // past the end of the last complete change (the database then refuses
    // to open), and those are cut off again.
    void abandon();
    bool isOpen() const { return _db != nullptr; }
    const string &base() const { return _base; }

    // ENOENT when the key is missing.
    int fetch(const string &key, Bytes &value);
    // Writes or replaces.
    int store(const string &key, const Bytes &value);
    // ENOENT when the key is missing.
    int remove(const string &key);
    // Every key, in the database's own order.
    int keys(std::vector<string> &out);
    int sync();
    // A new descriptor of the data file (the caller closes it), or -1 with
    // errno set; syncDescriptor makes what was written before the call
    // durable. 0 or an errno value.
    int dataDescriptor();
    static int syncDescriptor(int fd);

    // Bytes of both files.
    int64_t fileSize();
    int compress();

    // The names of the pair for a base path.
    static string pagName(const string &base) { return base + ".pag"; }
    static string dirName(const string &base) { return base + ".dir"; }

    // For tests: a function called at the points where a fault can be
    // injected; a non-zero result is taken as that errno value. Points:
    // "stored" (a record is in the file, not yet synced; key named),
    // "sync" (a sync of the data file is about to begin), and, from the
    // spool's file syncs, "file-sync" and "dir-sync". Null: no faults.
    typedef int (*FaultHook)(const char *point, const string &base, const string &key);
    static void setFaultHook(FaultHook hook);
    static int fault(const char *point, const string &base, const string &key);

  private:
    // Notes the data file's size after a complete change.
    int settled(int rc);

    void *_db;  // the dbm handle
    string _base;
    int64_t _good_size;
    int _flags;
    int _mode;
};

#endif
