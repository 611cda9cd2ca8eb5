// A stand-in daemon for the master's tests. It appends one line per start to
// the file named by MZ_FAKE_DAEMON_RECORD: "start <pid> <argv...>", and
// "hup <pid>" for each SIGHUP. "-v" prints a version line and exits.
// SIGTERM ends it with 0, unless MZ_FAKE_DAEMON_IGNORE_TERM is set (then it
// only records "term <pid>" and goes on; SIGKILL ends it).
// With MZ_FAKE_DAEMON_TASK naming a file that is not there yet, it first
// forks a stand-in for a step's main task, which forks a child of its own
// and writes its pid to that file (the child's to the file with ".child"
// appended); both wait for the file with ".go" appended,
// then the task exits 3 and its child, once handed to another parent, 5.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

volatile sig_atomic_t hups = 0;
volatile sig_atomic_t terms = 0;

void on_hup(int) { hups = hups + 1; }
void on_term(int) { terms = terms + 1; }

void record(const std::string &line) {
    const char *file = getenv("MZ_FAKE_DAEMON_RECORD");
    if (!file) return;
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

// The stand-in task: waits for go, then ends before its child.
void run_task(const std::string &note) {
    std::string go = note + ".go";
    const pid_t task = getpid();
    pid_t child = fork();
    if (child == 0) {
        while (access(go.c_str(), F_OK) != 0 || getppid() == task) usleep(20000);
        _exit(5);
    }
    // The child's pid in "<file>.child", then the task's in the file.
    for (const auto &[path, pid] :
         {std::make_pair(note + ".child", child), std::make_pair(note, task)}) {
        std::string tmp = path + ".new", text = std::to_string(pid) + "\n";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) _exit(1);
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
        close(fd);
        if (rename(tmp.c_str(), path.c_str()) != 0) _exit(1);
    }
    while (access(go.c_str(), F_OK) != 0) usleep(20000);
    _exit(3);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%-16s fake\n", argv[0]);
        return 0;
    }
    bool ignore = getenv("MZ_FAKE_DAEMON_IGNORE_TERM") != nullptr;
    const char *task = getenv("MZ_FAKE_DAEMON_TASK");
    if (task && *task && access(task, F_OK) != 0 && fork() == 0) run_task(task);
    // The signals are taken only inside sigsuspend, so none is missed.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction sa = {};
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    std::string line = "start " + std::to_string(getpid());
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    // Recorded once the signals are handled.
    record(line);
    int seen_hups = 0, seen_terms = 0;
    for (;;) {
        sigsuspend(&wait_mask);
        while (seen_hups < hups) {
            seen_hups++;
            record("hup " + std::to_string(getpid()));
        }
        while (seen_terms < terms) {
            seen_terms++;
            record("term " + std::to_string(getpid()));
            if (!ignore) return 0;
        }
    }
}
