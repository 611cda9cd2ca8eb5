/*
 * Collects the variables of a step in separate lists (login, user, job, exit, and a pointer to the
 * step's own environment) and joins them into the environment of a prolog, a task or an epilog.
 * The init, add and set methods fill the lists, and some also write each text to a status file,
 * from which restore reads them back. The getters copy the lists in a fixed order. Adding appends
 * without looking for duplicates, and only setUserVar replaces an entry.
 */
#include "starter/process/Environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/Version.h"
#include "coremz/spool/StatusFile.h"
#include "starter/process/StepTasks.h"
#include "starter/process/StatusRecords.h"

namespace {

const char *release_text = MIROZ_RELEASE;

bool begins_with(const string &text, const char *prefix) {
    return strncmp(text.data(), prefix, strlen(prefix)) == 0;
}

}  // namespace

// The pointers are taken once the texts are in their final vector, since they point into those
// strings. Two texts give three pointers, the last null, as the exec calls require.
Environment::Env::Env(std::vector<string> texts) : _texts(std::move(texts)) {
    _ptrs.reserve(_texts.size() + 1);
    for (string &t : _texts) _ptrs.push_back(const_cast<char *>(t.data()));
    _ptrs.push_back(nullptr);
}

// Judges by name alone and takes NAME=value as well as a bare NAME. The length must agree for a
// listed name: PATH=/bin has a name of 4 characters and matches, PATHX=1 has 5 and does not.
bool Environment::unsafeForPrivileged(const char *text) {
    static const char *const names[] = {"BASH_ENV",         "ENV",          "IFS",
                                        "CDPATH",           "PATH",         "SHELLOPTS",
                                        "BASHOPTS",         "PS4",          "GLOBIGNORE",
                                        "PERL5LIB",         "PERL5OPT",     "PYTHONPATH",
                                        "PYTHONSTARTUP",    "PYTHONHOME",   "RUBYOPT",
                                        "RUBYLIB",          "NLSPATH",      "TMPDIR",
                                        "LOCPATH",          "GCONV_PATH",   "HOSTALIASES",
                                        "RESOLV_HOST_CONF", "MALLOC_CHECK_"};
    const char *eq = strchr(text, '=');
    size_t len = eq ? size_t(eq - text) : strlen(text);
    // These are matched by prefix because the rest of the name is open, as in LD_PRELOAD or
    // LD_LIBRARY_PATH.
    if (len >= 3 && strncmp(text, "LD_", 3) == 0) return true;
    if (len >= 10 && strncmp(text, "BASH_FUNC_", 10) == 0) return true;
    if (len >= 7 && strncmp(text, "GLIBC_", 6) == 0) return true;
    for (const char *n : names)
        if (strlen(n) == len && strncmp(text, n, len) == 0) return true;
    return false;
}

// The step's direct pointer wins; otherwise the job is asked by index. Clearing first means that a
// null step leaves no environment of an earlier step behind.
void Environment::initEnv(Step *step) {
    _step_env = nullptr;
    if (!step) return;
    const StepVars &v = step->stepVars();
    _step_env = v.env_ref._env;
    if (!_step_env && step->job()) _step_env = step->job()->environment(v.env_ref._index);
}

// With a file the text is also recorded, so that restore can bring it back; a null file keeps it
// in memory only.
void Environment::addJobVar(const string &text, StatusFile *file) {
    _job.push_back(text);
    if (file) file->append(StatusRecords::REC_JOB_VAR, text);
}

int Environment::initPrologEnv(Step *step, const char *type, StatusFile *file, string &) {
    if (!step) return 0;
    const StepVars &v = step->stepVars();
    Job *job = step->job();
    MzNetProcess *proc = MzNetProcess::theMzNetProcess;
    // Texts pushed straight into _job, here and for the port, nice value and pid below, are not
    // recorded, so restore brings back only those that went through addJobVar.
    _job.push_back("MIROZBATCH=yes");
    _job.push_back(string("MIROZ_ACTIVE=") + release_text);
    _job.push_back(string("MIROZ_COMM_DIR=") + (proc ? proc->commDirectory() : string()));
    addJobVar(string("MIROZ_STEP_ID=") + step->id(), file);
    addJobVar(string("MIROZ_JOB_NAME=") + (job ? job->name : string()), file);
    addJobVar(string("MIROZ_STEP_NAME=") + step->name, file);
    addJobVar(string("MIROZ_STEP_OWNER=") +
                  (job && job->credential() ? job->credential()->user_name : string()),
              file);
    // Without a master task both variables are left out altogether, not set to empty.
    if (Task *t = StepTasks::findMaster(step)) {
        addJobVar(string("MIROZ_STEP_COMMAND=") + t->vars().executable, file);
        addJobVar(string("MIROZ_STEP_ARGS=") + t->vars().exec_args, file);
    }
    addJobVar(string("MIROZ_STEP_IN=") + v.input, file);
    addJobVar(string("MIROZ_STEP_OUT=") + v.output, file);
    addJobVar(string("MIROZ_STEP_ERR=") + v.error, file);
    addJobVar(string("MIROZ_STEP_INITDIR=") + v.initial_dir, file);
    addJobVar(string("MIROZ_STEP_CLASS=") + v.step_class, file);
    addJobVar(string("MIROZ_STEP_ACCT=") + v.account, file);
    addJobVar(string("MIROZ_STEP_GROUP=") + v.group, file);
    addJobVar(string("MIROZ_STEP_TYPE=") + (type ? type : ""), file);
    _job.push_back(string("MIROZ_STARTD_PORT=") + (proc ? proc->startdPort() : 0));
    // Stays 0 when there is no configuration, no stanza for the step's class, or no nice entry in
    // it.
    int nice_value = 0;
    if (MzConfig *c = MzNetProcess::theConfig) {
        if (RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
                c->get_stanza(v.step_class.data(), 2), "Environment"))
            nice_value = s->get_int("nice", 0);
    }
    _job.push_back(string("MIROZ_STEP_NICE=") + nice_value);
    _job.push_back(string("MIROZ_PID=") + int(getpid()));
    return 0;
}

// At most 128 hosts are listed; with more the variable is not set at all. Each name is followed by
// a space, so hosts a and b give "a b " with a trailing one.
void Environment::initResourceList(const std::vector<string> &hosts, StatusFile *file) {
    if (hosts.size() >= 129) return;
    string text = "MIROZ_PROCESSOR_LIST=";
    for (const string &h : hosts) text = text + h + " ";
    addJobVar(text, file);
}

// The epilog gets its PATH from here, because privilegedUserVars drops one set by the user.
void Environment::initTaskEnv() {
    _login.push_back("USER=");
    _login.push_back("HOME=");
    _login.push_back("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11");
    _login.push_back("SHELL=");
}

// The status is written as the plain number passed in, so 256 gives "=256". It is recorded as a
// job variable, so after a restore it stands in _job instead of _exit; both epilog getters join
// the two lists.
void Environment::addExitVar(const char *name, int status, StatusFile *file) {
    string text = string(name) + "=" + status;
    _exit.push_back(text);
    if (file) file->append(StatusRecords::REC_JOB_VAR, text);
}

void Environment::setPrologExitStatus(int status, StatusFile *file) {
    addExitVar("MIROZ_PROLOG_EXIT_CODE", status, file);
}

void Environment::setUePrologExitStatus(int status, StatusFile *file) {
    addExitVar("MIROZ_USER_PROLOG_EXIT_CODE", status, file);
}

void Environment::setMasterExitStatus(int status, StatusFile *file) {
    addExitVar("MIROZ_JOB_STEP_EXIT_CODE", status, file);
}

void Environment::addUserVar(const string &text) { _user.push_back(text); }

void Environment::addUserVar(const string &text, StatusFile *file) {
    addUserVar(text);
    if (file) file->append(StatusRecords::REC_USER_VAR, text);
}

// The "=" in the prefix stops PATH from finding PATHX. The user's list is searched before the
// step's environment. The pointer leads into the list itself, so a later addition to _user can
// invalidate it.
string *Environment::findUserVar(const string &name) {
    string prefix = name + "=";
    for (string &s : _user)
        if (begins_with(s, prefix.data())) return &s;
    if (_step_env)
        for (int i = 0; i < _step_env->size(); i++)
            if (begins_with((*_step_env)[i], prefix.data())) return &(*_step_env)[i];
    return nullptr;
}

// A variable found in the step's environment is overwritten there, in the list _step_env points
// to, and not in a copy. Nothing is written to the status file.
void Environment::setUserVar(const string &name, const string &value) {
    string text = name + "=" + value;
    if (string *found = findUserVar(name))
        *found = text;
    else
        _user.push_back(text);
}

// Whatever was read is appended even when a read reports an error. A result of 4 is not logged,
// yet it still counts against the return value: 0 and 4 give 1 without a log line.
int Environment::restore(StatusFile *file) {
    if (!file) return 1;
    std::vector<string> user, job;
    int rc = file->restore(StatusRecords::REC_USER_VAR, user);
    if (rc != 0 && rc != 4) dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
    for (const string &s : user) _user.push_back(s);
    int rc2 = file->restore(StatusRecords::REC_JOB_VAR, job);
    if (rc2 != 0 && rc2 != 4)
        dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc2);
    for (const string &s : job) _job.push_back(s);
    return rc == 0 && rc2 == 0 ? 0 : 1;
}

// Looks at _user only, so the step's own environment does not reach getEpilogEnv.
std::vector<string> Environment::privilegedUserVars() const {
    std::vector<string> out;
    for (const string &s : _user)
        if (!unsafeForPrivileged(s.data())) out.push_back(s);
    return out;
}

Environment::Env Environment::getPrologEnv() const { return Env(_job); }

// The order is login, step environment, user, job; getUeEpilogEnv puts the exit codes after these.
std::vector<string> Environment::taskVars() const {
    std::vector<string> all(_login);
    if (_step_env)
        for (int i = 0; i < _step_env->size(); i++) all.push_back((*_step_env)[i]);
    all.insert(all.end(), _user.begin(), _user.end());
    all.insert(all.end(), _job.begin(), _job.end());
    return all;
}

Environment::Env Environment::getTaskEnv() const { return Env(taskVars()); }

Environment::Env Environment::getEpilogEnv() const {
    std::vector<string> all(_login);
    for (const string &s : privilegedUserVars()) {
        if (strncasecmp(s.data(), "PWD=", 4) == 0) {
            // Checked without moving the starter's own working directory.
            const char *dir = s.data() + 4;
            struct stat st;
            // Holds the first failed check's error, since the logging calls below may change
            // errno. stat succeeds on a plain file and sets no error, so ENOTDIR is filled in by
            // hand.
            int e = 0;
            if (stat(dir, &st) != 0)
                e = errno;
            else if (!S_ISDIR(st.st_mode))
                e = ENOTDIR;
            else if (access(dir, X_OK) != 0)
                e = errno;
            if (e != 0) {
                dprintfx(D_ALWAYS,
                         "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         "Miroz_starter", "user's working directory", dir,
                         Listener::local_host().data(), int(geteuid()), e, strerror(e));
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "The PWD environment variable is omitted from the environment when "
                         "running the epilog.\n");
                // Drops just this entry; the remaining variables are still passed on.
                continue;
            }
        }
        all.push_back(s);
    }
    all.insert(all.end(), _job.begin(), _job.end());
    all.insert(all.end(), _exit.begin(), _exit.end());
    return Env(std::move(all));
}

// Unlike getEpilogEnv this starts from the full task environment, with the step's variables and
// the user's list unfiltered.
Environment::Env Environment::getUeEpilogEnv() const {
    std::vector<string> all = taskVars();
    all.insert(all.end(), _exit.begin(), _exit.end());
    return Env(std::move(all));
}
