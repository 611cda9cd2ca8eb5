// Group commit: changes made by many threads become durable with one sync.
//
// A writer makes its change complete (in the file, not yet synced), takes a
// ticket with note() where its changes are serialised, and calls wait().
// One waiter at a time runs the sync; the sync covers every ticket noted
// before it began, so the writers that arrive while one sync runs are all
// served by the next one. wait() returns only once a sync that covers the
// ticket has succeeded, or with the errno value of the failed sync that
// covered it: a change is never reported durable before it is.
//
// The sync function tells which tickets it covered: `through` is set to the
// last ticket noted when it began (and, when it fails, to the last ticket
// noted when the failure was dealt with, since changes made meanwhile may
// share the pages that were lost).
#ifndef COREMZ_GROUPSYNC_H
#define COREMZ_GROUPSYNC_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "coremz/runtime/string.h"

class GroupSync {
  public:
    typedef std::function<int(uint64_t &through)> SyncFunction;

    GroupSync() = default;
    GroupSync(const GroupSync &) = delete;
    GroupSync &operator=(const GroupSync &) = delete;

    // The ticket of a change that is now complete.
    uint64_t note() { return ++_noted; }
    // The last ticket handed out.
    uint64_t noted() const { return _noted.load(); }

    // 0 once ticket is durable, else the errno value of the sync that
    // failed for it. With yield the caller's process-wide control is given
    // up while it waits (and taken back before the return).
    int wait(uint64_t ticket, const SyncFunction &sync, bool yield = false);

    // Syncs run so far (successful or not).
    uint64_t rounds() const;

  private:
    int settled(uint64_t ticket) const;

    mutable std::mutex _m;
    std::condition_variable _cv;
    std::atomic<uint64_t> _noted{0};
    uint64_t _durable = 0;
    uint64_t _rounds = 0;
    bool _running = false;
    // Failed ranges: first ticket -> (last ticket, errno value). Failures
    // are rare; the oldest are dropped beyond a bound.
    std::map<uint64_t, std::pair<uint64_t, int>> _failed;
};

// The names in one directory, made durable in groups: a writer notes a
// file it created or renamed there, then waits; one fsync of the directory
// serves every name noted before it began. A file's own data is synced by
// its writer (syncData) before its name is noted.
class DirectorySync {
  public:
    explicit DirectorySync(const string &dir = string()) : _dir(dir) {}
    void setDirectory(const string &dir);

    uint64_t note() { return _group.note(); }
    // Waits until every name noted so far is durable (nothing to do when
    // none is pending). 0 or an errno value.
    int wait(bool yield = false);

    // Flushes a file's data (and its size) to disk. 0 or an errno value.
    static int syncData(int fd);
    // One fsync of the directory, now. 0 or an errno value.
    static int syncDirectory(const string &dir);

    uint64_t rounds() const { return _group.rounds(); }

  private:
    GroupSync _group;
    std::mutex _m;
    string _dir;
};

#endif
