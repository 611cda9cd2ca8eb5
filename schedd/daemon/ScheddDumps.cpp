/*
 * Writes the reservation tree and the step tree as text into files of the log directory, when the
 * configuration turns this on. Each dump checks the switch, takes its tree's read lock, opens the
 * file and walks the tree with a search path of its own, writing one record at a time. configure()
 * has to run first, as the switch starts off.
 */
#include "schedd/daemon/ScheddDumps.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// A search path of the caller's own.
struct SearchPath {
    BT_Path::List list{0, 5};
};

// Writes all of text to fd; false on a failed write.
bool write_all(int fd, const string &text) {
    const char *p = text.data();
    size_t left = size_t(text.length());
    while (left > 0) {
        // A write may take only part of the text: if 4 of 10 bytes go out, p moves on 4 and the
        // loop retries with 6 left. A return of 0 counts as failure, so the loop cannot spin
        // without progress.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

}  // namespace

void ScheddDumps::configure(MzConfig *c) {
    // Case is ignored, so "TRUE" works, but "yes" or "1" leaves the dumps off.
    _enabled = c && strcasecmp(c->param_string("print_btree_info_schedd").data(), "true") == 0;
}

int ScheddDumps::open(const char *fileName) {
    MzConfig *c = MzNetProcess::theConfig;
    string dir = c ? c->param_string("LOGDIR") : string();
    if (dir.empty() || !fileName || !*fileName || strchr(fileName, '/')) return -1;
    int dfd = ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the log directory %s: %s\n", scheddName, dir.data(),
                 strerror(errno));
        return -1;
    }
    int fd = ::openat(dfd, fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved at once, because the close that follows may overwrite errno before it is logged.
    int err = errno;
    ::close(dfd);
    if (fd < 0)
        dprintfx(D_ALWAYS, "%s: Cannot open %s/%s: %s\n", scheddName, dir.data(), fileName,
                 strerror(err));
    return fd;
}

int ScheddDumps::reservations(const char *fileName) {
    if (!enabled()) return 1;
    PlainHold tree(_d.globalScheddReservationTreeLock, PlainHold::READ);
    // Tested before open(), which truncates: an empty tree leaves an earlier dump as it was.
    if (_d.globalScheddReservationTree.count() == 0) return 1;
    int fd = open(fileName);
    if (fd < 0) return -1;
    SearchPath p;
    bool ok = true;
    // The first failed write ends the walk, and the file keeps what was written so far.
    for (void *e = _d.globalScheddReservationTreePath.locate_first(p.list); e && ok;
         e = _d.globalScheddReservationTreePath.locate_next(p.list)) {
        string text;
        static_cast<Reservation *>(e)->to_string(text);
        ok = write_all(fd, text + "\n\n");
    }
    ::close(fd);
    tree.release();
    return ok ? 0 : -1;
}

int ScheddDumps::steps(const char *fileName) {
    if (!enabled()) return 1;
    // Held through the file writes too, so a slow disk delays whoever needs this lock for writing.
    PlainHold tree(_d.registry.globalScheddTreeLock, PlainHold::READ);
    if (_d.registry.ScheddStepTree.count() == 0) return 1;
    int fd = open(fileName);
    if (fd < 0) return -1;
    SearchPath p;
    bool ok = true;
    for (void *e = _d.registry.ScheddStepTreePath.locate_first(p.list); e && ok;
         e = _d.registry.ScheddStepTreePath.locate_next(p.list)) {
        ScheddStep *r = static_cast<ScheddStep *>(e);
        // A record without a step is still listed, with -1 passed as its state.
        ok = write_all(fd, "Step " + r->stepId() + " state " +
                               Step::stateName(r->step() ? r->step()->state_code : -1) + "\n");
    }
    ::close(fd);
    tree.release();
    return ok ? 0 : -1;
}
