/*
 * Checks recipient names, builds a plain text mail and hands it over either as a file in a
 * directory or to a mail program. initialize() fills the recipient list and sets _ready,
 * append_line() gathers the body, and LocalMailer::send() goes on only with _ready set, then takes
 * one route. Both routes get their text from message(), log their own failures and return -1. The
 * program route starts and awaits its child through the process manager when one is installed, and
 * with fork and waitpid otherwise.
 */
#include "coremz/net/Mailer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/debug.h"

namespace {

// Longest wait for the mail program to finish.
const int mail_program_timeout_ms = 60000;

// Loops because the kernel may take fewer bytes than offered: with n = 10 and w = 4, p moves on by
// 4 and 6 bytes remain. The socket flag exists because MSG_NOSIGNAL belongs to send(), which does
// not work on a plain file. With n = 0 the result is true without a system call.
bool write_all(int fd, const char *p, size_t n, bool socket) {
    while (n > 0) {
        ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        // An interrupted call has moved no bytes, so the same p and n are tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes the message to the program's input and closes it.
bool feed(int fd, const string &m) {
    bool ok = write_all(fd, m.data(), size_t(m.length()), true);
    // Takes effect on the connection itself, so the program sees end of input even while another
    // process still holds a copy of this descriptor. It happens after a failed write too, and fd
    // is closed in both cases: the caller must not use it again.
    shutdown(fd, SHUT_WR);
    close(fd);
    return ok;
}

// There is no quoting: a word cannot contain a blank. "a  b\tc" gives a, b and c; null or blank
// text gives an empty list.
std::vector<string> split_blanks(const char *text) {
    std::vector<string> words;
    const char *p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        // Trailing blanks leave p equal to b at the end of the text; without this test they would
        // add an empty word.
        if (p > b) words.push_back(string(b, int(p - b)));
    }
    return words;
}

// A name as the log may show it: control and non-ASCII bytes as \xNN, so
// that a refused name cannot forge log lines.
string printable(const string &name) {
    string out;
    for (int i = 0; i < name.length(); i++) {
        // Without the cast a byte such as 0xe9 could be negative, miss the range test and print
        // with extra leading digits.
        unsigned char c = (unsigned char)name[i];
        // The backslash is escaped as well, so a name that really contains the text \x0a reads
        // differently from one with a newline; the quote is escaped because the log puts the name
        // in quotes.
        if (c < ' ' || c >= 0x7f || c == '\\' || c == '"')
            out += string::format("\\x%02x", c);
        else
            out += char(c);
    }
    return out;
}

}  // namespace

Mailer::Mailer() {}

Mailer::~Mailer() {}

bool Mailer::valid_address(const char *name) {
    // Names become arguments of the mail program, where a leading '-' would read as an option.
    if (!name || !*name || *name == '-') return false;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        if (*p <= ' ' || *p >= 0x7f) return false;  // blanks, control characters, non-ASCII
        // '@' is let through here; initialize() checks its place and number. The comma is refused
        // because message() separates recipients with it.
        if (strchr(",;<>\"'\\()`|$&*?[]{}!~", *p)) return false;
    }
    return true;
}

int Mailer::initialize(const char *recipients, const char *host, const char *subject) {
    // Cleared before the checks, so that each early return leaves a mailer that send() refuses,
    // even if an earlier mail was ready.
    _ready = false;
    _recipients.clear();
    _body = "";
    _subject = subject ? subject : "";
    // Each character is replaced by itself, so "\r\n" gives two blanks. A line break left in the
    // subject would start a new header line in message().
    _subject.replace('\r', ' ');
    _subject.replace('\n', ' ');

    if (host && *host && !valid_address(host)) {
        dprintfx(D_ALWAYS, "Mail not sent: the host name is not acceptable in an address.\n");
        return -1;
    }
    // Only blanks and tabs separate names, so that a name with a line break
    // is seen whole and refused.
    std::vector<string> names = split_blanks(recipients);
    if (names.empty()) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: no recipients.\n", _subject.data());
        return -1;
    }
    for (string &n : names) {
        // Position 0 means no user and the last position no host. "a@b" passes with at = 1;
        // "a@b@c" fails because find gives 1 and rfind gives 3.
        int at = n.find('@');
        if (!valid_address(n.data()) ||
            (at >= 0 && (at != n.rfind('@') || at == 0 || at == n.length() - 1))) {
            // One name that cannot be used must not keep the mail from the
            // others: it is left out and said.
            dprintfx(D_ALWAYS,
                     "Mail \"%s\": the recipient name \"%s\" is not acceptable; it is left "
                     "out.\n",
                     _subject.data(), printable(n).data());
            continue;
        }
        if (host && *host && n.find('@') < 0) n = n + "@" + host;
        _recipients.push_back(n);
    }
    if (_recipients.empty()) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: no acceptable recipients.\n", _subject.data());
        return -1;
    }
    _ready = true;
    return 0;
}

void Mailer::append_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    _body.vappendf(fmt, ap);
    va_end(ap);
    _body += '\n';
}

string Mailer::message() const {
    string m = "To: ";
    for (size_t i = 0; i < _recipients.size(); i++) {
        if (i) m += ", ";
        m += _recipients[i];
    }
    m += "\nSubject: ";
    m += _subject;
    // The first newline ends the subject line and the second makes the empty line that ends the
    // headers.
    m += "\n\n";
    m += _body;
    return m;
}

// ------------------------------------------------------------ LocalMailer

void LocalMailer::setDropDirectory(const char *dir) {
    // The flag keeps null apart from "": null leaves the choice to the configuration, while ""
    // overrides a configured directory with none, so that send() goes on to the mail program.
    _have_drop = dir != nullptr;
    _drop_dir = dir ? dir : "";
}

void LocalMailer::setMailProgram(const char *command) {
    _have_program = command != nullptr;
    _program = command ? command : "";
}

int LocalMailer::send() {
    if (!_ready) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: no acceptable recipients.\n", _subject.data());
        return -1;
    }
    MzConfig *config = MzConfig::current();
    // A directory wins over a program. One route is tried per call: when it fails, send() returns
    // its -1 and does not turn to the other.
    string dir = _have_drop ? _drop_dir : config->param_string("MAIL_DROP_DIR");
    if (!dir.empty()) return drop(dir);
    string program = _have_program ? _program : config->param_string("MAIL_PROGRAM");
    if (!program.empty()) return run_program(program);
    return drop(config->param_string("MIROZ_BASE") + "/maildrop");
}

int LocalMailer::drop(const string &dir) {
    // Shared by all mailers of the process, so two mails of the same second get different names,
    // such as mail.100.7.0 and mail.100.7.1.
    static std::atomic<unsigned> sequence{0};
    // Makes the last path component only; a missing parent directory is an error.
    if (mkdir(dir.data(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: cannot make %s: %s\n", _subject.data(),
                 dir.data(), strerror(errno));
        return -1;
    }
    string name =
        string::format("mail.%lld.%d.%u", (long long)time(nullptr), int(getpid()), sequence++);
    // The mail is written under a dot name and renamed when complete, so a reader that skips dot
    // names does not pick up half a mail. Both names are in one directory, which keeps the rename
    // within one file system.
    string tmp = dir + "/." + name;
    string path = dir + "/" + name;
    int fd = open(tmp.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: cannot create %s: %s\n", _subject.data(),
                 tmp.data(), strerror(errno));
        return -1;
    }
    string m = message();
    // The contents are flushed before the rename, so that the final name is not given to data that
    // has yet to reach the disk.
    bool ok = write_all(fd, m.data(), size_t(m.length()), false) && fsync(fd) == 0;
    // Kept for the log, as close() and unlink() may change errno.
    int saved = errno;
    // close() stands first so that it runs even when the write has failed.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.data(), path.data()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.data());
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: cannot write %s: %s\n", _subject.data(),
                 path.data(), strerror(saved));
        return -1;
    }
    _dropped = path;
    return 0;
}

int LocalMailer::run_program(const string &command) {
    std::vector<string> words = split_blanks(command.data());
    // execv() does not search PATH, so a bare program name could not be found.
    if (words.empty() || words[0][0] != '/') {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: the mail program must be an absolute path: %s\n",
                 _subject.data(), command.data());
        return -1;
    }
    for (const string &r : _recipients) words.push_back(r);
    // Points into the strings of words, so words must be complete before this and stay unchanged
    // until the program is started. No shell is involved: each recipient is exactly one argument.
    std::vector<char *> argv;
    for (string &w : words) argv.push_back(const_cast<char *>(w.data()));
    argv.push_back(nullptr);

    // A socket pair, not a pipe, feeds the program: a program that exits
    // early then fails the write instead of raising SIGPIPE.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: socketpair: %s\n", _subject.data(),
                 strerror(errno));
        return -1;
    }
    string m = message();
    int status = 0;
    bool wrote = false;
    if (ProcessQueuedInterrupt::process_manager) {
        // The program's process manager reaps every child: start through it.
        Process child;
        int fds[1] = {sv[1]};
        int rc = child.spawnv(nullptr, 1, fds, argv[0], argv.data());
        // The parent must give up its copy of the program's end: while it is open, a write after
        // the program's exit would not fail.
        close(sv[1]);
        if (rc < 0) {
            close(sv[0]);
            dprintfx(D_ALWAYS, "Mail \"%s\" not sent: cannot start %s: %s\n", _subject.data(),
                     argv[0], strerror(-rc));
            return -1;
        }
        wrote = feed(sv[0], m);
        // Any result but 1 is handled as a program that is still running; after the kill a second
        // wait lets it be collected.
        if (child.wait_for_exit(mail_program_timeout_ms) != 1) {
            child.kill(SIGKILL);
            child.wait_for_exit(mail_program_timeout_ms);
            dprintfx(D_ALWAYS, "Mail \"%s\" not sent: %s did not finish and was killed.\n",
                     _subject.data(), argv[0]);
            return -1;
        }
        status = child.wait_status();
    } else {
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Mail \"%s\" not sent: fork: %s\n", _subject.data(),
                     strerror(errno));
            close(sv[0]);
            close(sv[1]);
            return -1;
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            if (dup2(sv[1], 0) < 0) _exit(127);
            // Descriptors 1 and 2 stay open, so the program's output goes where the parent's goes.
            close_range(3, ~0U, 0);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. _exit() skips the exit handlers and stdio buffers
            // copied from the parent, and 127 makes the parent report a failure.
            _exit(127);
        }
        close(sv[1]);
        wrote = feed(sv[0], m);
        int waited = 0;
        pid_t r;
        // Polls every 10 ms, about 6000 times at most. The count starts after the message has been
        // written.
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && waited < mail_program_timeout_ms) {
            usleep(10000);
            waited += 10;
        }
        if (r == 0) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie remains.
            waitpid(pid, &status, 0);
            dprintfx(D_ALWAYS, "Mail \"%s\" not sent: %s did not finish and was killed.\n",
                     _subject.data(), argv[0]);
            return -1;
        }
        if (r < 0) {
            dprintfx(D_ALWAYS, "Mail \"%s\" not sent: cannot wait for %s: %s\n", _subject.data(),
                     argv[0], strerror(errno));
            return -1;
        }
    }
    // Success needs a normal exit, code 0 and a message written in full. A failed execv() shows
    // here as status 0x7f00, which is exit code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wrote) {
        dprintfx(D_ALWAYS, "Mail \"%s\" not sent: %s failed (status 0x%x).\n", _subject.data(),
                 argv[0], status);
        return -1;
    }
    return 0;
}
