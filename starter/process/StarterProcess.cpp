/*
 * Starts a step's processes, carries their ends from the reaping thread to the dispatcher thread,
 * and reports children that could not become their program. setpenv() forks; the child runs its
 * set-up and either becomes the program or leaves through exec_failure(). In the starter,
 * terminated() posts the object's serial, and the posted call looks it up in live() before it
 * calls dispatchEnd(). PrologProcess adds a line reader on the pipe and holds its end back until
 * both the child and its output are done.
 */
#include "starter/process/StarterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "coremz/frame/SingleThread.h"
#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "starter/process/Environment.h"
#include "starter/process/ProcessOwner.h"
#include "starter/process/StepName.h"

namespace {

// Indexed by the process type, so the order must follow the enum in the class; type 8 has an empty
// name.
const char *const type_names[] = {"prolog",
                                  "user environment prolog",
                                  "check privilege program",
                                  "program",
                                  "task",
                                  "epilog",
                                  "user environment epilog",
                                  "checkpoint starter",
                                  "",
                                  "mz_qvrs-execute",
                                  "mz_qvrs-restart",
                                  "mz_qvrs-checkpoint"};

// "<pid>\n", or "<pid> <wait status>\n" once ended, at the start of the
// note (each text is longer than the one before, so it covers it whole).
void write_note(int fd, int pid, bool ended, int waitStatus) {
    if (fd < 0) return;
    char text[48];
    int n = ended ? snprintf(text, sizeof text, "%d %d\n", pid, waitStatus)
                  : snprintf(text, sizeof text, "%d\n", pid);
    if (n > 0) {
        ssize_t w = pwrite(fd, text, size_t(n), 0);
        (void)w;
    }
}

// The process objects that exist, by serial: an end reported after its
// object was deleted finds nothing. Touched on the dispatcher thread only.
std::map<unsigned long, StarterProcess *> &live() {
    static std::map<unsigned long, StarterProcess *> m;
    return m;
}
unsigned long next_serial = 0;

}  // namespace

// The serial is never reused for a later object, unlike an address, so a late end cannot reach a
// new process that took the old one's place in memory.
StarterProcess::StarterProcess(ProcessOwner *mgr, int type)
    : _serial(++next_serial), _mgr(mgr), _type(type) {
    live()[_serial] = this;
}

StarterProcess::~StarterProcess() {
    live().erase(_serial);
    if (_note_fd >= 0) ::close(_note_fd);
    // Unregistered before the close: once closed, the number can be given to another file, which
    // the dispatcher would then watch in its place.
    if (_pipe[0] >= 0) SingleThread::removeInput(_pipe[0]);
    closePipe(0);
    closePipe(1);
}

string StarterProcess::name() {
    // Looked up on first use and kept. The bound 12 must grow with type_names when a type is
    // added.
    if (_name.empty() && _type >= 0 && _type < 12) _name = type_names[_type];
    return _name;
}

void StarterProcess::closePipe(int i) {
    if ((i == 0 || i == 1) && _pipe[i] >= 0) {
        ::close(_pipe[i]);
        _pipe[i] = -1;
    }
}

int StarterProcess::initPipe(bool register_read) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    _pipe[0] = fds[0];
    _pipe[1] = fds[1];
    if (register_read) SingleThread::registerInput(_pipe[0], [this](int) { readPipe(); });
    return 0;
}

void StarterProcess::initialize() {
    if (_mgr) _mgr->initChild(*this);
}

void StarterProcess::terminated() {
    // The end goes beside the pid at once, on the reaping thread: a starter
    // that dies before its dispatcher has taken the end in leaves it to the
    // one that takes over.
    write_note(_note_fd, pid(), true, wait_status());
    // The reaping thread is not the starter's: the job manager is only
    // touched on the dispatcher thread.
    unsigned long serial = _serial;
    // Captures the serial and not this, because the object may be deleted before the dispatcher
    // runs the call.
    SingleThread::post([serial] {
        auto it = live().find(serial);
        if (it != live().end()) it->second->dispatchEnd();
    });
}

const char *StarterProcess::stepId() { return sid(); }

void StarterProcess::exec_failure() { exec_failure(program.data(), nullptr); }

void StarterProcess::dispatchEnd() {
    if (_mgr) _mgr->processEnded(*this);
}

// The loop does not stop at the first match, so with PWD=/a followed by PWD=/b it is /b that is
// checked. An environment without PWD passes.
int StarterProcess::pwd_check(char **env, const char *command, string &message) {
    const char *pwd = nullptr;
    for (char **e = env; e && *e; ++e)
        if (strncmp(*e, "PWD=", 4) == 0) pwd = *e + 4;
    if (!pwd) return 0;
    struct stat st;
    int rc = -1;
    // Up to three tries, ending at the first success; errno is then that of the last try.
    for (int i = 0; i < 3 && rc != 0; i++) rc = stat(pwd, &st);
    int e = 0;
    if (rc != 0)
        e = errno;
    else if (!S_ISDIR(st.st_mode))
        e = ENOTDIR;
    else if (access(pwd, X_OK) != 0)
        e = errno;
    if (e == 0) return 0;
    message = string::format(
        "stat check of directory \"%s\" when setting up the execution environment for command "
        "\"%s\" returned errno=%ld [%s]\n",
        pwd, command, long(e), strerror(e));
    return 1;
}

int StarterProcess::setpenv(int nfds, int *fds, const char *user, int flags, char **env,
                            char **argv) {
    // Opened here: the starter may no longer be allowed to open it when
    // the child ends.
    if (!pid_note.empty() && _note_fd < 0)
        _note_fd =
            ::open(pid_note.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The starter gets 0 for any positive pid and a negative value as it is; what follows runs in
    // the child, which does not return from this function.
    int rc = fork(nullptr, nfds, fds);
    if (rc < 0) return rc;
    if (rc > 0) return 0;
    write_note(_note_fd, int(getpid()), false, 0);
    // The child: nothing of it goes to the starter's log.
    if (Printer *p = Printer::getDefPrinter()) p->disablePrint();
    initialize();
    string command;
    for (char **a = argv; a && *a; ++a) command = command + *a + " ";
    // The passed descriptors are put onto 0 and up before the rest are closed; the other way
    // round, those still waiting above 2 would be lost.
    if (set_up_fds() != 0) exec_failure(command.data(), nullptr);
    closeDescriptorsAbove2();
    string message;
    // A bad directory does not stop the start: the message is only used if mzsetpenv() comes back
    // without having become the program.
    int bad_pwd = pwd_check(env, command.data(), message);
    mzsetpenv(user, flags, env, argv);
    exec_failure(command.data(), bad_pwd ? message.data() : nullptr);
}

void StarterProcess::exec_failure(const char *command, const char *extra) {
    // Taken before anything else, since building the message can change errno, which holds the
    // reason for the failure.
    int e = errno;
    string message =
        string::format("%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                       _mgr ? _mgr->programName() : "Miroz_starter", name().data(), long(e),
                       strerror(e), command ? command : "");
    // These two kinds send no report: the exit code 4 is the whole answer.
    if (_type == CHECK_PRIV || _type == CKPT_STARTER) ::_exit(4);
    if (extra) message = message + extra;
    string first = command ? command : "";
    const char *p = first.data();
    while (*p == ' ') ++p;
    // Cuts the command down to its first word, so that "/bin/job -x " is checked as "/bin/job".
    // The text is added only when stat() fails; a file that exists but cannot be run leaves just
    // the first errno.
    string word(p);
    const char *blank = strchr(word.data(), ' ');
    if (blank) word = string(word.data(), int(blank - word.data()));
    struct stat st;
    if (!word.empty() && stat(word.data(), &st) != 0) {
        int se = errno;
        message = message + string::format("stat check of command \"%s\" returned errno=%ld [%s]\n",
                                           word.data(), long(se), strerror(se));
    }
    if (_mgr) _mgr->startupFailure(*this, message);
    ::_exit(-1);
}

void StarterProcess::signalProcess(int sig) {
    if (start_failed || pid() <= 0 || has_exited()) return;
    // A stopped process would not act on most signals until it is continued.
    if (sig != SIGCONT) kill(SIGCONT);
    kill(sig);
}

void StarterProcess::signalProcessGroup(int sig) {
    if (start_failed || pid() <= 0 || has_exited()) return;
    // Checked and sent under the process manager's lock, which the reaping
    // takes too: never to a group whose leader has been reaped.
    kill_group(sig);
}

// --- the user environment prolog ---

PrologProcess::~PrologProcess() { free(_buf); }

const char *PrologProcess::skipBlank(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

const char *PrologProcess::skipId(const char *p) {
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    return p;
}

void PrologProcess::command(const char *line) {
    dprintfx(D_STARTER, "%s Command from user environment prolog : %s\n", sid(), line);
    if (strncmp(line, "env", 3) != 0) {
        dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", sid(), line);
        return;
    }
    // Steps over the keyword and the blanks after it. For "env A=1", p is at "A=1" and end at the
    // "="; "env =1" fails as the name is empty, "env A = 1" as a blank follows the name.
    const char *p = skipBlank(skipId(line));
    const char *end = skipId(p);
    if (end == p || *end != '=') {
        dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", sid(), line);
        return;
    }
    if (_env) _env->addUserVar(string(p), _file);
}

// With "env A=1\nenv B" (13 bytes) it runs "env A=1", moves "env B" to the front and returns 5.
// The terminator needs room for fill + 1 bytes when no newline is found.
int PrologProcess::takeLines(char *buf, int fill) {
    char *start = buf;
    while (char *nl = static_cast<char *>(memchr(start, '\n', size_t(fill - (start - buf))))) {
        *nl = '\0';
        command(start);
        start = nl + 1;
    }
    int left = fill - int(start - buf);
    memmove(buf, start, size_t(left));
    buf[left] = '\0';
    return left;
}

// Also reached when memory or a read fails, so that the prolog's end is still handled and does not
// wait for output that will not be read.
void PrologProcess::endOfData() {
    _eof = 1;
    if (_pipe[0] >= 0) SingleThread::removeInput(_pipe[0]);
    closePipe(0);
    if (_exited) StarterProcess::dispatchEnd();
}

void PrologProcess::readPipe() {
    enum { LIMIT = 65536 };
    if (!_buf) {
        _cap = 4096;
        _buf = static_cast<char *>(malloc(size_t(_cap)));
        if (!_buf) {
            dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s]\n", sid(),
                     ENOMEM, strerror(ENOMEM));
            dprintfx(D_ALWAYS, "%s Data in pipe will be ignored.\n", sid());
            endOfData();
            return;
        }
    }
    // Full but for the terminator, and still without a newline, as takeLines() has removed the
    // complete lines.
    if (_fill + 1 >= _cap) {
        // The size doubles from 4096 to 65536 and stops there, as 131072 is not below 65538.
        if (_cap * 2 < LIMIT + 2) {
            char *bigger = static_cast<char *>(realloc(_buf, size_t(_cap * 2)));
            if (bigger) {
                _buf = bigger;
                _cap *= 2;
            } else {
                dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n",
                         sid(), ENOMEM, strerror(ENOMEM));
                dprintfx(D_ALWAYS,
                         "%s So this buffer cannot handle long lines (buffer length is %d).\n",
                         sid(), _cap);
                dprintfx(D_ALWAYS, "%s The data in buffer will be ignored: %s\n", sid(), _buf);
                _fill = 0;
            }
        } else {
            dprintfx(D_ALWAYS,
                     "%s The line in pipe buffer is too long (exceeds line length limitation %d), "
                     "%s\n",
                     sid(), int(LIMIT), _buf);
            dprintfx(D_ALWAYS, "%s The line will be ignored.\n", sid());
            _fill = 0;
        }
    }
    ssize_t n;
    do {
        n = ::read(_pipe[0], _buf + _fill, size_t(_cap - _fill - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 1) {
        if (n < 0)
            dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), errno,
                     strerror(errno));
        // A last line without a newline is logged but not run as a command.
        if (_fill > 0) {
            _buf[_fill] = '\0';
            dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", sid(), _fill,
                     _buf);
        }
        endOfData();
        return;
    }
    _fill += int(n);
    _buf[_fill] = '\0';
    _fill = takeLines(_buf, _fill);
    if (_fill > 0)
        dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", sid(), _fill, _buf);
}

// If output is still to come, the end waits here for endOfData(), which sees _exited and passes it
// on.
void PrologProcess::dispatchEnd() {
    _exited = 1;
    if (_eof) StarterProcess::dispatchEnd();
}
