// Installation exits and helper programs of jobs from other clusters.
#include "schedd/multicluster/ClusterExits.h"

#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MirozProcess.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// What is kept of a child's output; the rest is read and dropped.
const size_t KEEP = 1024 * 1024;

string err_text(int err) { return strerror(err); }

// The local user of a name: false when there is none or it is root.
bool local_user(const char *name, struct passwd &pw, std::vector<char> &buf) {
    struct passwd *found = nullptr;
    // The strings in pw point into buf, so the caller has to keep buf alive until it has copied
    // what it wants from pw.
    buf.resize(16384);
    if (name == nullptr || *name == '\0') return false;
    // getpwnam_r returns 0 with found left null when there is no such name, so both are tested. An
    // entry that does not fit the 16384 bytes comes back as an error and counts as no user.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    // Root is told by its uid, not its name, so another account name with uid 0 is refused as
    // well.
    return found->pw_uid != 0;
}

// Writes to c only after the lookup has succeeded; on false c is as the caller left it. Flags and
// group name are not touched, so callers set those themselves.
bool fill_credential(Credential &c, const char *name) {
    struct passwd pw;
    std::vector<char> buf;
    if (!local_user(name, pw, buf)) return false;
    c.user_name = pw.pw_name;
    c.uid = static_cast<int>(pw.pw_uid);
    c.gid = static_cast<int>(pw.pw_gid);
    return true;
}

// Cuts at spaces and tabs only, and runs of them give no empty words: "a  b" gives "a" and "b". A
// newline stays inside its word, where validStepId then refuses it.
std::vector<string> split_blanks(const string &text) {
    std::vector<string> out;
    std::string cur;
    for (const char *p = text.data(); *p; p++) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty()) out.push_back(cur.c_str());
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last word has no blank after it to push it out.
    if (!cur.empty()) out.push_back(cur.c_str());
    return out;
}

}  // namespace

int ClusterExits::accessTest(const char *path) {
    // Callers read errno after a -1, so it is set here, where no system call has done so.
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    // The loop stops at the first mode that fails, so errno tells of that one: ENOENT for a
    // missing file before any question of permission.
    for (int mode : {F_OK, R_OK, X_OK})
        if (access(path, mode) != 0) return -1;
    return 0;
}

// Works in three steps: start the child, read both outputs until they end or the deadline passes,
// then wait for its end and fill the Run. When started is not 0 no other field has been set, so
// callers must look at it first.
ClusterExits::Run ClusterExits::runChild(const char *user, const char *path, char *const argv[],
                                         int timeoutSeconds, bool firstLine, size_t keepOut,
                                         const OutputSink *sink) {
    Run r;
    const size_t keep_out = keepOut > 0 ? keepOut : KEEP;
    MirozProcess proc(user);
    if (!proc.resolved()) {
        r.started = ENOENT;
        return r;
    }
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    int rc = proc.open(nullptr, fds, path, argv);
    if (rc != 0) {
        // A negative rc is a negated errno. A positive one carries none, so EINVAL stands in and
        // started is still not 0.
        r.started = rc < 0 ? -rc : EINVAL;
        for (FileDesc *f : fds) delete f;
        return r;
    }
    // With this end closed, a child that reads its standard input finds the end of file instead of
    // waiting for data until the deadline.
    delete fds[0];
    fds[0] = nullptr;
    // A time-out of 0 or less counts as one second. The sum is done in long long so that a large
    // number of seconds does not overflow when turned into milliseconds.
    const long long deadline =
        FileDesc::nowMs() + static_cast<long long>(std::max(timeoutSeconds, 1)) * 1000;
    std::string out, err;
    bool outDone = false, errDone = false, lineDone = false;
    // Larger reads for a child whose output is kept whole (a query's
    // answer): fewer waits on a busy machine.
    std::vector<char> buffer(keepOut > KEEP || sink ? size_t(1) << 18 : size_t(8192));
    char *const buf = buffer.data();
    // Both outputs are read in one loop because a child blocked on a full error pipe would never
    // finish its standard output. The loop waits for the end of both streams, not of the child, so
    // a descendant that holds one open keeps it going up to the deadline.
    while (!outDone || !errDone) {
        long long left = deadline - FileDesc::nowMs();
        if (left <= 0) {
            r.timedOut = true;
            break;
        }
        struct pollfd p[2];
        // Only streams still open are polled, packed from slot 0, and idx tells which is which.
        // Once the output has ended, n is 1, p[0] is the error output and idx[0] is 2.
        int n = 0, idx[2];
        if (!outDone) {
            p[n] = {fds[1]->fd(), POLLIN, 0};
            idx[n++] = 1;
        }
        if (!errDone) {
            p[n] = {fds[2]->fd(), POLLIN, 0};
            idx[n++] = 2;
        }
        int ready;
        if (sink != nullptr) {
            // Whoever takes the output meanwhile needs the control.
            int had = Thread::loseControl();
            ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min(left, 1000LL)));
            // Gaining the control back may change errno, and the EINTR test below needs the value
            // poll left.
            int err = errno;
            if (had) Thread::gainControl();
            errno = err;
        } else {
            ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min(left, 1000LL)));
        }
        // A signal, such as the SIGCHLD of an ending child, only breaks the wait; the time left is
        // worked out anew at the top. A poll that returns 0 after its one-second slice gets there
        // too, as no revents are set.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < n; i++) {
            // A closed writing end may show as POLLHUP without POLLIN. It has to reach the read,
            // which then returns 0 and marks the stream as done; otherwise the loop would spin on
            // it.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(p[i].fd, buf, buffer.size());
            if (got < 0 && errno == EINTR) continue;
            bool isOut = idx[i] == 1;
            if (got <= 0) {
                (isOut ? outDone : errDone) = true;
                continue;
            }
            // Counts all the output read, also what is dropped below. userMapperProcess relies on
            // this to tell an empty first line (1 byte, the newline) from no output at all (0
            // bytes).
            if (isOut) r.outBytes += size_t(got);
            if (isOut && sink != nullptr) {
                (*sink)(buf, size_t(got));
                continue;
            }
            std::string &to = isOut ? out : err;
            if (isOut && firstLine) {
                // After the first newline the rest is still read and dropped, so that the child
                // does not block on a full pipe.
                if (lineDone) continue;
                const char *nl = static_cast<const char *>(memchr(buf, '\n', size_t(got)));
                // The newline itself is left out. A name that comes in two reads, "ali" and then
                // "ce\n", adds 3 bytes and then 2 and gives "alice".
                size_t take = nl ? size_t(nl - buf) : size_t(got);
                if (to.size() < KEEP) to.append(buf, std::min(take, KEEP - to.size()));
                if (nl) lineDone = true;
            } else {
                // keepOut moves the limit of the standard output only; error output stays at KEEP.
                // With 1048000 bytes kept and 8192 read, 576 are added and the rest is dropped.
                const size_t limit = isOut ? keep_out : KEEP;
                if (to.size() < limit) to.append(buf, std::min(size_t(got), limit - to.size()));
            }
        }
    }
    delete fds[1];
    delete fds[2];
    bool killed = false;
    if (r.timedOut) {
        proc.kill(SIGKILL);
        killed = true;
    }
    // The end is also looked for here, not only by the signal thread.
    while (proc.wait_for_exit(200) == 0) {
        Process::handle(SIGCHLD);
        // A child may close both outputs and run on, which ends the reading loop with time to
        // spare. The deadline is therefore watched here too, and killed keeps the signal from
        // being sent on each turn.
        if (!killed && FileDesc::nowMs() > deadline) {
            r.timedOut = true;
            proc.kill(SIGKILL);
            killed = true;
        }
    }
    r.waitStatus = proc.wait_status();
    // The C string given to out ends at the first zero byte, whereas bytes takes the buffer whole;
    // output that may hold zero bytes needs keepOut.
    if (keepOut > 0)
        r.bytes.swap(out);
    else
        r.out = out.c_str();
    r.err = err.c_str();
    return r;
}

// Returns 0 or -1 and never the exit's own code: an exit that prints a name and ends with 1 still
// gives 0 here.
int ClusterExits::userMapperProcess(const Settings &s, const string &userName,
                                    const string &clusterName, string &mappedName,
                                    string &message) {
    static const char *sig = "int ClusterExits::userMapperProcess()";
    const char *path = s.userMapper.data();
    if (accessTest(path) != 0) {
        // Saved at once, because the formatting and logging below may change errno.
        int e = errno;
        message = string::format(
            "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
            "cluster_user_mapper", path, e, err_text(e).data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
        return -1;
    }
    dprintfx(D_MUSTER, "(MUSTER) userMapperProcess: Invoking user mapper installation exit: %s \n",
             path);
    // The vector holds pointers into path, userName and clusterName, so those strings must stay
    // unchanged until runChild returns. Each name is one argument, whatever blanks or quotes it
    // holds.
    std::vector<char *> argv = {const_cast<char *>(path), const_cast<char *>(userName.data()),
                                const_cast<char *>(clusterName.data()), const_cast<char *>("1"),
                                nullptr};
    Run r = runChild(s.daemonUser.data(), path, argv.data(), s.timeoutSeconds, true);
    if (r.started != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", sig,
                 path, r.started, err_text(r.started).data());
        message = string::format(
            "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error "
            "occurred invoking the user mapper installation exit.\n",
            "", userName.data(), clusterName.data());
        return -1;
    }
    // The exit byte is read as signed, so 0 to 127 stay as they are and 128 to 255 become
    // negative. For exit 255 the status is 0xff00, the byte 0xff and code -1.
    const int code = static_cast<signed char>((r.waitStatus >> 8) & 0xff);
    dprintfx(D_MUSTER,
             "(MUSTER) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = "
             "%d\n",
             path, r.waitStatus & 0x7f, (r.waitStatus & 0x80) ? 1 : 0, code);
    // A mapper past its time-out fails even when its name had already come. An empty first line
    // passes, as its newline was counted; mapUserCredential later refuses the empty name.
    if (r.timedOut || r.outBytes == 0) {
        message = string::format(
            "%s2539-831 The Schedd did not receive the mapped user name from the user mapper "
            "program %s.\n",
            "", path);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
        return -1;
    }
    // Set before the exit code is judged, so the caller gets the name also with the -1 of a failed
    // mapper.
    mappedName = r.out;
    dprintfx(D_MUSTER,
             "(MUSTER) userMapperProcess: User mapper exit mapped user name %s from cluster %s to "
             "user name %s.\n",
             userName.data(), clusterName.data(), mappedName.data());
    if (code < 0) {
        message = string::format("%s2539-832 The user mapper program %s failed with rc = %d.\n", "",
                                 path, code);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
        return -1;
    }
    return 0;
}

string *ClusterExits::mapUserCredential(const Settings &s, Job *job, int mapperResult,
                                        const string &mappedName, const string &mapperMessage) {
    static const char *sig = "string* ClusterExits::mapUserCredential()";
    // The text is allocated here and handed through to the caller, who owns it.
    auto invalid = [&](const char *name) {
        string *text = new string(string::format(
            "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
            "", name, job->id().data(), s.clusterName.data()));
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text->data());
        return text;
    };
    // Without a configured mapper this branch is taken whatever mapperResult says.
    if (s.userMapper.empty() || mapperResult == 1) {
        if (mapperResult == 1)
            dprintfx(D_MUSTER,
                     "(MUSTER) %s: User mapper rc = %d, using submitting credential for job\n", sig,
                     mapperResult);
        // The name the job brought must be a user here: its ids are this
        // machine's, never the ones the other cluster sent.
        Credential *brought = job->credential();
        // A job that brought no credential gets the empty name, which local_user refuses, so it
        // ends with 2539-829.
        string name = brought ? brought->user_name : string();
        RefHolder<Credential> c(new Credential(), sig);
        if (brought) {
            c->flags = brought->flags;
            c->group_name = brought->group_name;
        }
        string *result = nullptr;
        // The job's credential is replaced only after the lookup has succeeded; a refused job
        // keeps the one it had.
        if (!fill_credential(*c, name.data()))
            result = invalid(name.data());
        else
            job->setCredential(c.get());
        c.release();
        return result;
    }
    if (mapperResult == 0) {
        dprintfx(D_MUSTER, "(MUSTER) %s: mapped user name is %s, message is %s, rc = %d\n", sig,
                 mappedName.data(), mapperMessage.data(), mapperResult);
        RefHolder<Credential> c(new Credential(), sig);
        // Nothing of the credential the job brought is carried over here, neither its flags nor
        // its group name, since the mapped user is another identity.
        c->flags = Credential::FLAG_2000;
        string *result = nullptr;
        if (!fill_credential(*c, mappedName.data()))
            result = invalid(mappedName.data());
        else
            job->setCredential(c.get());
        c.release();
        return result;
    }
    // Any other result means the mapper failed: the job is left alone and the mapper's own message
    // is passed on as a copy.
    return new string(mapperMessage);
}

// Works from the right, since the host may itself hold dots. In "east.example.1.0" last is the dot
// before 0, prev the dot before 1, and the host is "east.example".
bool ClusterExits::validStepId(const string &id) {
    const char *p = id.data();
    size_t n = strlen(p);
    // A leading '-' is refused because the id becomes an argument of mzq, which could take it for
    // an option.
    if (n == 0 || n > 1024 || p[0] == '-' || p[0] == '.') return false;
    // The last two dot-separated parts are numbers; the host before them.
    const char *last = strrchr(p, '.');
    if (last == nullptr || last == p) return false;
    const char *prev = last - 1;
    while (prev > p && *prev != '.') prev--;
    // Fewer than two dots: in "host.1" the search runs back to the start without finding another
    // one.
    if (prev == p) return false;
    auto digits = [](const char *a, const char *b) {
        // An empty part is no number, which refuses "host..1" and "host.1.".
        if (a == b) return false;
        for (; a < b; a++)
            if (*a < '0' || *a > '9') return false;
        return true;
    };
    if (!digits(prev + 1, last) || !digits(last + 1, p + n)) return false;
    for (const char *q = p; q < prev; q++) {
        char c = *q;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

int ClusterExits::mzqsProcess(const Settings &s, const string &stepList, const string &clusterName,
                              string &output) {
    static const char *sig = "int ClusterExits::mzqsProcess()";
    dprintfx(D_MUSTER,
             "(MUSTER) mzqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             clusterName.data(), stepList.data());
    string program = string::format("%s/mzq", s.binDir.data());
    // Used in messages and the trace only; the child gets its arguments from argv.
    string line = string::format("%s -s %s", program.data(), stepList.data());
    std::vector<string> ids = split_blanks(stepList);
    bool ok = !ids.empty();
    // One bad id refuses the whole list, so mzq is never run for just a part of it.
    for (const string &id : ids) ok = ok && validStepId(id);
    if (!ok) {
        const int code = 1;
        output = string::format(
            "%1$s2539-833 The ArgList creation returned the error %2$d while creating the argument "
            "list to process the remote mzq command: %3$s. The mzq -s command failed for the "
            "remote node in cluster %4$s.\n",
            "mzq: ", code, line.data(), clusterName.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, output.data());
        return code;
    }
    if (accessTest(program.data()) != 0) {
        int e = errno;
        output = string::format(
            "%1$s2539-834 The Schedd cannot access the Mirozen mzq binary %2$s. The mzq -s "
            "command failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
            "", program.data(), clusterName.data(), e, err_text(e).data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, output.data());
        return -1;
    }
    // argv points into program and ids, so neither may change before runChild returns.
    std::vector<char *> argv = {const_cast<char *>(program.data()), const_cast<char *>("-s")};
    for (const string &id : ids) argv.push_back(const_cast<char *>(id.data()));
    argv.push_back(nullptr);
    dprintfx(D_MUSTER, "(MUSTER) mzqsProcess: Invoking mzq as a child process: %s\n", line.data());
    Run r = runChild(s.daemonUser.data(), program.data(), argv.data(), s.timeoutSeconds, false);
    if (r.started != 0 || r.timedOut) {
        output = string::format(
            "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred invoking the "
            "mzq binary.\n",
            "", line.data(), clusterName.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, output.data());
        return 1;
    }
    dprintfx(D_MUSTER, "(MUSTER) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n",
             line.data(), r.waitStatus & 0x7f, (r.waitStatus & 0x80) ? 1 : 0,
             (r.waitStatus >> 8) & 0xff);
    // The exit code has only been traced: a failing mzq still gives 0, and its error text reaches
    // the asker after the output.
    output = r.out;
    output += r.err;
    return 0;
}

int ClusterExits::processClusterMetric(const Settings &s, const string &jobId,
                                       const std::function<int()> &invoke, string &message) {
    static const char *sig = "int ClusterExits::processClusterMetric()";
    const char *path = s.clusterMetric.data();
    dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: CLUSTER_METRIC=%s\n", path);
    // Tested before accessTest, which would fail on an empty path too and give 2539-826 in place
    // of 2539-828.
    if (s.clusterMetric.empty()) {
        message = string::format(
            "%s2539-828 The job %s requested %s decision, but the cluster is not configured for "
            "%s.\n",
            "mzsubmit: ", jobId.data(), "cluster_metric", "CLUSTER_METRIC");
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
        return 3;
    }
    if (accessTest(path) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS,
                 "(MUSTER) processClusterMetric: Cannot access cluster metric installation exit "
                 "%s. Job not submitted, errno=%d [%s].\n",
                 path, e, err_text(e).data());
        message = string::format(
            "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
            "mzsubmit: ", "cluster_metric", path, e, err_text(e).data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
        return 3;
    }
    dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: Invoking cluster metric\n");
    // An empty function counts as a failed start; calling it would throw. This method only checks
    // the exit and leaves running it to invoke.
    if (invoke && invoke() == 0) {
        dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    message = string::format(
        "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s "
        "installation exit.\n",
        "mzsubmit: ", jobId.data(), "cluster_metric", "cluster_metric");
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, message.data());
    return 3;
}
