// The schedd program: one QdDaemon driven by the daemon frame. The process
// normally ends inside QdDaemon::shutdown.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coremz/spool/SpoolDb.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/HistoryFile.h"

namespace {

// Test hook, for the tests that crash the schedd on purpose; nothing of it
// runs unless MIROZ_TEST_SPOOL_FAULT is set. "<point>:<n>" kills the
// process with SIGKILL the n-th time the spool reaches <point> ("sync",
// "file-sync" or "dir-sync"), before that sync is made. At a "sync" fault
// every spool database is first put back as it was when its previous sync
// began, as a machine crash may leave it: what was written since then and
// never synced is lost. "file-lost:<n>": the n-th file whose data is to be
// synced loses it (it is cut to nothing, as a machine crash leaves data that
// never reached the disk) and its sync never ends; the process is killed
// once a job queue's sync has made what was written before it durable (one
// before the loss counts too: meant for a lone submission), so that the
// journal is on disk and the file is not.
struct SpoolFault {
    std::mutex m;
    std::string point;
    long at = 0;
    long seen = 0;
    std::set<std::string> saved;  // bases with a copy from their last sync
    bool lost = false;            // file-lost: a file's data was dropped
    long synced = 0;              // file-lost: job queue syncs seen
};

// file-lost: the file behind descriptor fd (named in text) cut to nothing.
void lose_file(const string &fd_text) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%s", fd_text.data());
    int fd = open(link, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

SpoolFault *spool_fault = nullptr;

void copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, size_t(n)) != n) break;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}

// The files of one spool database: the pair and its journal.
std::vector<std::string> spool_files(const std::string &base) {
    return {SpoolDb::pagName(base.c_str()).data(), SpoolDb::dirName(base.c_str()).data(),
            SpoolDb::journalName(base.c_str()).data()};
}

int spool_fault_hook(const char *point, const string &base, const string &key) {
    SpoolFault &f = *spool_fault;
    if (f.point == "file-lost") {
        std::unique_lock<std::mutex> hold(f.m);
        if (strcmp(point, "synced") == 0) {
            f.synced++;
            if (f.lost) kill(getpid(), SIGKILL);
        } else if (strcmp(point, "file-sync") == 0 && ++f.seen == f.at) {
            lose_file(key);
            f.lost = true;
            // A lone submission's journal may be synced already.
            if (f.synced > 0) kill(getpid(), SIGKILL);
            hold.unlock();
            for (;;) pause();
        }
        return 0;
    }
    std::lock_guard<std::mutex> hold(f.m);
    bool sync = strcmp(point, "sync") == 0;
    if (f.point == point && ++f.seen == f.at) {
        for (const std::string &b : sync ? f.saved : std::set<std::string>())
            for (const std::string &file : spool_files(b))
                rename((file + ".synced").c_str(), file.c_str());
        kill(getpid(), SIGKILL);
    }
    if (sync && !base.empty()) {
        std::string b = base.data();
        for (const std::string &file : spool_files(b)) copy_file(file, file + ".synced");
        f.saved.insert(b);
    }
    return 0;
}

void install_spool_fault() {
    const char *text = secure_getenv("MIROZ_TEST_SPOOL_FAULT");
    const char *colon = text ? strrchr(text, ':') : nullptr;
    if (!colon) return;
    spool_fault = new SpoolFault();
    spool_fault->point.assign(text, size_t(colon - text));
    spool_fault->at = strtol(colon + 1, nullptr, 10);
    SpoolDb::setFaultHook(&spool_fault_hook);
}

// Test hook, for the tests that crash the schedd between a history record
// and the store of its step's "written" mark; nothing of it runs unless
// MIROZ_TEST_HISTORY_FAULT is set. "<n>" kills the process with SIGKILL
// once the n-th history record of this process is appended.
std::atomic<long> history_fault_at{0};
std::atomic<long> history_fault_seen{0};

void history_fault_hook() {
    if (++history_fault_seen == history_fault_at.load()) kill(getpid(), SIGKILL);
}

void install_history_fault() {
    const char *text = secure_getenv("MIROZ_TEST_HISTORY_FAULT");
    long at = text ? strtol(text, nullptr, 10) : 0;
    if (at <= 0) return;
    history_fault_at = at;
    JobHistoryFile::setAppendedHook(&history_fault_hook);
}

}  // namespace

int main(int argc, char **argv) {
    install_spool_fault();
    install_history_fault();
    QdDaemon *d = new QdDaemon(1);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
