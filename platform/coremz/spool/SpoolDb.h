// The key/value file pair beneath the spool queues: a dbm-style database
// whose data lives in "<base>.pag" and "<base>.dir".
//
// Writes (store, remove) reach the files at once; sync() makes everything
// written so far durable (data flushed and both files fsynced). compress()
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
    // their names survive a crash.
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

    // Bytes of both files.
    int64_t fileSize();
    int compress();

    // The names of the pair for a base path.
    static string pagName(const string &base) { return base + ".pag"; }
    static string dirName(const string &base) { return base + ".dir"; }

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
