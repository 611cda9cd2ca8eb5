/*
 * Turns a forked child into the step's task: it applies the step's limits, nice value, groups and
 * umask, switches to the owner's identity and puts the step's files on descriptors 0 to 2. The
 * order in enterTask matters, as some of these steps need the privileges that the switch gives up.
 * Failures go through startupFailure, which sends a message to the child socket and ends the
 * process, so code after a call to fail is not reached.
 */
#include "starter/managers/ChildSetup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/RefHolder.h"
#include "starter/process/StepTasks.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/OwnerCredential.h"

namespace {

// The class stanza's nice value of the step.
int class_nice(Step *step) {
    // Without a configuration, a step or a stanza the value is 0, and setProcessLimits then leaves
    // the priority alone.
    int nice_value = 0;
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || !step) return 0;
    if (RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
            c->get_stanza(step->stepVars().step_class.data(), 2), "JobMgr"))
        nice_value = s->get_int("nice", 0);
    return nice_value;
}

// An absolute name stands as it is; "out" in "/home/u" becomes "/home/u/out".
string path_in(const string &dir, const string &name) {
    if (name.data()[0] == '/') return name;
    return dir + "/" + name;
}

// The limits an identity switch may raise, kept around it.
const int owner_limits[] = {RLIMIT_CPU,     RLIMIT_FSIZE, RLIMIT_DATA,  RLIMIT_STACK,
                            RLIMIT_CORE,    RLIMIT_RSS,   RLIMIT_NPROC, RLIMIT_NOFILE,
                            RLIMIT_MEMLOCK, RLIMIT_AS,    RLIMIT_LOCKS};
const int owner_limit_count = int(sizeof owner_limits / sizeof owner_limits[0]);

// The system limit of each of the step's limit kinds.
const struct {
    int kind;
    int resource;
} step_limits[] = {{MzLimit::RES_CPU, RLIMIT_CPU},         {MzLimit::RES_CORE, RLIMIT_CORE},
                   {MzLimit::RES_DATA, RLIMIT_DATA},       {MzLimit::RES_AS, RLIMIT_AS},
                   {MzLimit::RES_NPROC, RLIMIT_NPROC},     {MzLimit::RES_MEMLOCK, RLIMIT_MEMLOCK},
                   {MzLimit::RES_LOCKS, RLIMIT_LOCKS},     {MzLimit::RES_NOFILE, RLIMIT_NOFILE},
                   {MzLimit::RES_FILE_SIZE, RLIMIT_FSIZE}, {MzLimit::RES_RSS, RLIMIT_RSS},
                   {MzLimit::RES_STACK, RLIMIT_STACK}};

// A kind missing from the table, such as RES_WALL_CLOCK, gives -1, and setProcessLimits skips it.
int system_limit(int kind) {
    for (const auto &l : step_limits)
        if (l.kind == kind) return l.resource;
    return -1;
}

}  // namespace

ChildSetup::ChildSetup(JobStep *step, const string &program_name, const string &child_socket)
    : _step(step),
      _program_name(program_name),
      _child_socket(child_socket),
      _nice_value(class_nice(step)) {}

void ChildSetup::startupFailure(const string &message, const char *path) {
    // A forked child of a threaded process: no thread of its own, the
    // message goes out on this one (sent, or given up after its tries).
    RefHolder<MachineQueue> q = RefHolder<MachineQueue>::adopt(
        new MachineQueue(path ? path : "", MZ_SOCKET_STREAM, MachineQueue::CALLER),
        __PRETTY_FUNCTION__);
    StartupFailureOutboundTransaction *tx =
        new StartupFailureOutboundTransaction(int(getpid()), message);
    tx->get_ref(__PRETTY_FUNCTION__);  // kept: the process ends below
    q->enQueue(tx, nullptr);
    // Must come before _exit, which ends the child without running the exit handlers or flushing
    // the stdio buffers it has copied from its parent.
    q->sendHere();
    ::_exit(-1);
}

void ChildSetup::fail(const string &message) const {
    startupFailure(message, _child_socket.data());
}

void ChildSetup::directoryFailure(const string &dir, const string &host, int e) const {
    fail(string::format("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                        program(), "initial working", dir.data(), host.data(), int(geteuid()), e,
                        strerror(e)));
}

void ChildSetup::quiet() {
    if (Printer *p = Printer::getDefPrinter()) p->disablePrint();
}

// Groups and a negative nice value need privileges, so they come before becomeOwner. The child
// also leads a process group of its own, so signals can reach the task as a group.
void ChildSetup::enterTask(Credential *cred) const {
    quiet();
    setpgid(0, getpid());
    setProcessLimits();
    string error;
    if (OwnerCredential::setGroups(*cred, error) != 0) fail(error);
    setUmask();
    // Taken after setProcessLimits, so these are the step's limits and not the starter's.
    struct rlimit saved[owner_limit_count];
    bool all_saved = true;
    for (int i = 0; i < owner_limit_count; i++)
        if (getrlimit(owner_limits[i], &saved[i]) != 0) {
            all_saved = false;
            break;
        }
    if (OwnerCredential::becomeOwner(*cred, error) != 0)
        fail(string::format("%s: Unable to set uid for user.\n", program()) + error);
    if (!all_saved) return;
    const StepVars &v = _step->stepVars();
    // access() tests with the real user and group ids, so it is meaningful only after the switch.
    if (access(v.initial_dir.data(), R_OK | X_OK) != 0)
        directoryFailure(v.initial_dir, StepTasks::localHost(), errno);
    // Whatever the identity switch raised goes back to the step's limits.
    for (int i = 0; i < owner_limit_count; i++) {
        struct rlimit now;
        if (getrlimit(owner_limits[i], &now) != 0) continue;
        if (saved[i].rlim_cur < now.rlim_cur || saved[i].rlim_max < now.rlim_max)
            setrlimit(owner_limits[i], &saved[i]);
    }
}

void ChildSetup::setUmask() const {
    const string &text = _step->umask;
    const char *s = text.data();
    mode_t mask = 0;
    // Text made only of the digits 0 to 7 is read as an octal number, even when it is nine
    // characters long. An empty text is not octal and ends at the default 022.
    bool octal = !text.empty();
    for (const char *c = s; *c; ++c)
        if (*c < '0' || *c > '7') octal = false;
    if (octal) {
        mask = mode_t(strtol(s, nullptr, 8)) & 0777;
    } else if (text.length() >= 9) {
        // A capital letter in its place masks that permission. In "rwxrWxrWx" the W at index 4
        // gives 0400 >> 4 = 020 and the one at 7 gives 02, together 022.
        static const char letters[] = "RWXRWXRWX";
        for (int i = 0; i < 9; i++)
            if (s[i] == letters[i]) mask |= mode_t(0400 >> i);
    } else {
        mask = 022;
    }
    umask(mask);
}

void ChildSetup::setProcessLimits() const {
    const StepVars &v = _step->stepVars();
    const ProcessLimit *limits[] = {
        &v.cpu_proc_limit(),   &v.core_proc_limit(),   &v.data_proc_limit(),
        &v.as_proc_limit(),    &v.nproc_proc_limit(),  &v.memlock_proc_limit(),
        &v.locks_proc_limit(), &v.nofile_proc_limit(), &v.file_proc_limit(),
        &v.rss_proc_limit(),   &v.stack_proc_limit()};
    for (const ProcessLimit *l : limits) {
        int res = system_limit(l->getResource());
        if (res < 0) continue;
        struct rlimit now;
        if (getrlimit(res, &now) != 0) continue;
        // Starts from the current limits, so a negative or unlimited value of the step changes
        // nothing.
        struct rlimit want = now;
        // A limit is never raised above the starter's own.
        if (l->_hard >= 0 && l->_hard < MzLimit::UNLIMITED && rlim_t(l->_hard) < want.rlim_max)
            want.rlim_max = rlim_t(l->_hard);
        if (l->_soft >= 0 && l->_soft < MzLimit::UNLIMITED && rlim_t(l->_soft) < want.rlim_cur)
            want.rlim_cur = rlim_t(l->_soft);
        // setrlimit refuses a soft limit above the hard one. With 1024 and 4096 in force and a
        // step that sets only a hard limit of 512, the soft limit has to come down to 512 too.
        if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
        if ((want.rlim_cur != now.rlim_cur || want.rlim_max != now.rlim_max) &&
            setrlimit(res, &want) != 0) {
            fail(string::format("%s: Unable to set %s limit for user.\n", program(),
                                l->label().data()));
        }
    }
    if (_nice_value != 0) {
        // nice() may return -1 as a valid new value, so only errno tells a failure.
        errno = 0;
        // A failed nice is not the step's end.
        if (nice(_nice_value) == -1 && errno != 0) return;
    }
}

void ChildSetup::setStdio(int trunc_flag) const {
    quiet();
    const StepVars &v = _step->stepVars();
    // open() takes the lowest free descriptor, so with these closed and opened again in order,
    // each file normally lands on its own number.
    for (int fd = 0; fd < 3; fd++) ::close(fd);
    openStd(0, v.initial_dir, v.input, O_RDONLY);
    int flags = O_WRONLY | O_CREAT;
    if (trunc_flag == TRUNCATE)
        flags |= O_TRUNC;
    else if (trunc_flag == APPEND)
        flags |= O_APPEND;
    openStd(1, v.initial_dir, v.output, flags);
    // One file for both is opened once and shared: with a common offset, output and errors do not
    // overwrite each other.
    if (v.error != v.output)
        openStd(2, v.initial_dir, v.error, flags);
    else if (dup2(1, 2) != 2)
        fail(string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", program(),
                            v.error.data(), flags, errno, strerror(errno)));
}

void ChildSetup::openStd(int fd, const string &dir, const string &name, int flags) const {
    // An unnamed file becomes /dev/null, so the descriptor is still filled.
    string path = name.empty() ? string("/dev/null") : path_in(dir, name);
    int got = ::open(path.data(), flags, 0600);
    if (got < 0) {
        int e = errno;
        fail(string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", program(),
                            path.data(), flags, e, strerror(e)));
    }
    // Happens when a lower descriptor was free; the file is moved to the number asked for.
    if (got != fd) {
        if (dup2(got, fd) != fd) {
            int e = errno;
            fail(string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", program(),
                                path.data(), flags, e, strerror(e)));
        }
        ::close(got);
    }
}
