/*
 * Lets threads that changed files share syncs. GroupSync::wait() loops until settled() has a
 * verdict on its ticket: a waiter that finds no sync running runs one with the mutex released,
 * while the others sleep on the condition variable and look again. DirectorySync supplies the
 * fsync of its directory as that sync, and its own mutex guards only the path.
 */
#include "coremz/spool/GroupSync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/spool/SpoolDb.h"

namespace {

const size_t FAILED_KEPT = 1024;

}  // namespace

// Returns -1 while the ticket is undecided. If tickets 3 to 4 failed and 5 succeeded, ticket 4
// steps back to the range starting at 3 and gets its error, although _durable is 5.
int GroupSync::settled(uint64_t ticket) const {
    // Failures first: a later sync that succeeded does not make a change
    // that was lost durable.
    auto it = _failed.upper_bound(ticket);
    if (it != _failed.begin()) {
        --it;
        if (ticket >= it->first && ticket <= it->second.first) return it->second.second;
    }
    return ticket <= _durable ? 0 : -1;
}

int GroupSync::wait(uint64_t ticket, const SyncFunction &sync, bool yield) {
    // Declared outside the locked block, so _m is already released when control is taken back.
    ControlGiveUp give_up(yield);
    int rc;
    {
        std::unique_lock<std::mutex> l(_m);
        for (;;) {
            rc = settled(ticket);
            // A sync must report failure as a positive value: a negative one would read as
            // undecided and keep the loop going.
            if (rc >= 0) break;
            if (_running) {
                _cv.wait(l);
                continue;
            }
            _running = true;
            uint64_t from = _durable + 1;
            l.unlock();
            uint64_t through = 0;
            int result = sync(through);
            l.lock();
            _running = false;
            _rounds++;
            if (result == 0) {
                if (through > _durable) _durable = through;
            } else {
                // A sync that failed without setting through still has to settle at least one
                // ticket, or its waiter would never see the error.
                if (through < from) through = from;
                _failed[from] = {through, result};
                // Moves past failed tickets too, so the next range starts after this one and
                // ranges never overlap.
                if (through > _durable) _durable = through;
                while (_failed.size() > FAILED_KEPT) _failed.erase(_failed.begin());
            }
            _cv.notify_all();
        }
    }
    return rc;
}

uint64_t GroupSync::rounds() const {
    std::lock_guard<std::mutex> l(_m);
    return _rounds;
}

void DirectorySync::setDirectory(const string &dir) {
    std::lock_guard<std::mutex> l(_m);
    _dir = dir;
}

int DirectorySync::wait(bool yield) {
    uint64_t ticket = _group.noted();
    if (ticket == 0) return 0;
    return _group.wait(
        ticket,
        [this](uint64_t &through) {
            through = _group.noted();
            string dir;
            {
                // The path is copied so that the lock is not held during the fsync.
                std::lock_guard<std::mutex> l(_m);
                dir = _dir;
            }
            int rc = syncDirectory(dir);
            if (rc != 0) through = _group.noted();
            return rc;
        },
        yield);
}

int DirectorySync::syncData(int fd) {
    if (int rc = SpoolDb::fault("file-sync", string(), string(fd))) return rc;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int DirectorySync::syncDirectory(const string &dir) {
    if (int rc = SpoolDb::fault("dir-sync", dir, string())) return rc;
    int fd = ::open(dir.empty() ? "." : dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is saved before close() can overwrite it.
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}
