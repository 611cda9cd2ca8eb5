/*
 * Prepares the directory a new step runs in and puts its executable there, with the effective uid
 * switched to the step's owner for the file work and back for the request to the schedd. Problems
 * found under the owner's identity are gathered in one failure text, which the steps from the run
 * directory on test before they act. The run directory and the executable's path are left in the
 * job manager. An executable that is already there is kept, and the fetched copy then serves for a
 * comparison with it.
 */
#include "starter/process/StarterSetting.h"
#include "starter/managers/StepStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/StepFiles.h"
#include "starter/outbound/StarterScheddOutbound.h"
#include "starter/process/OwnerCredential.h"
#include "starter/process/StarterContext.h"
#include "starter/process/StepName.h"
#include "starter/process/StepTasks.h"
#include "starter/status/StarterStep.h"

// Once the switch to the owner's euid has succeeded, a return must come after unsetUserEuid(), or
// the starter would go on with the owner's rights. That is why errors are collected in failure
// instead of being returned where they occur.
int StepStaging::stage() {
    Credential *cred = _m._job->credential();
    const StepVars &v = _m._step->stepVars();
    string error;
    const bool quiescor = (v.flags & StepVars::FLAG_QUIESCOR_CKPT) != 0;
    if (OwnerCredential::setUserEuid(*cred, error) != 0) {
        _m.stepError(string::format("%s: Unable to set uid for user on %s.\n", _m.programName(),
                                    StepTasks::localHost().data()) +
                     error);
        return 1;
    }
    // The rest is done, and checked, with the owner's rights.
    string failure;
    if (quiescor && _m._step->job_type == 1) {
        string comm = _m._starter ? _m._starter->commArgument() : string();
        failure = writeJobInfoFile(comm, _m._step, _m._full_job ? _m._full_job : _m._job,
                                   _m._environment, _m.programName());
    }
    // The tools' checkpoints go into a directory of the step's
    // checkpoint file, made before the first start.
    if (quiescor && !(v.flags & StepVars::FLAG_RESTART_FROM_CKPT)) {
        // A relative checkpoint file is taken under the checkpoint directory: /ckpt and run1 give
        // /ckpt/run1, while /data/run1 is used as it stands.
        string dir =
            v.ckpt_file.data()[0] == '/' ? v.ckpt_file.str() : v.ckpt_dir + "/" + v.ckpt_file;
        struct stat st;
        if (mkdir(dir.data(), 0755) != 0) {
            int e = errno;
            // An existing entry is accepted when it is a directory, or a link to one, since stat()
            // follows links. st is filled just in the EEXIST case, so the next test must look at e
            // before st.st_mode.
            if (e == EEXIST && stat(dir.data(), &st) != 0) {
                failure = string::format("%1$s: 2512-030 Cannot stat file %2$s.\n",
                                         _m.programName(), dir.data());
            } else if (e != EEXIST || !S_ISDIR(st.st_mode)) {
                // EEXIST would hide the reason, which is that the existing entry is not a
                // directory.
                if (e == EEXIST) e = ENOTDIR;
                failure = string::format(
                    "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                    _m.programName(), "ckpt_subdir", dir.data(), StepTasks::localHost().data(),
                    int(geteuid()), e, strerror(e));
            }
        }
    }
    string exec_dir = starterSetting("EXECUTE");
    bool may_create = true;
    bool decided = true;
    // The order matters: a step without checkpointing gets its directory under EXECUTE whatever
    // execute_dir_source says.
    if (v.checkpoint == StepVars::CHECKPOINT_NO) {
        _m._run_dir = exec_dir + "/" + _m._step->id();
    } else if (v.execute_dir_source == StepVars::EXEC_DIR_FROM_CONFIG) {
        _m._run_dir = v.execute_dir + "/" + _m._step->id();
    } else if (v.execute_dir_source == StepVars::EXEC_DIR_FROM_JOB) {
        _m._run_dir = v.execute_dir;
        // The job's own directory gets no step id below it and is not made here; if it is missing,
        // the chdir() below fails and reports it.
        may_create = false;
    } else {
        decided = false;
    }
    // With no directory chosen there is nothing to stage, and _run_dir and _executable_path stay
    // untouched. An earlier failure does not leave here but goes on to the common report.
    if (failure.empty() && !decided) {
        OwnerCredential::unsetUserEuid();
        return 0;
    }
    if (failure.empty() && may_create)
        dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), _m._run_dir.data());
    Task *t = _m._master_task;
    string exe = t->vars().executable;
    // /home/u/bin/prog gives prog, and a name without a slash is taken whole. base points into
    // exe, so exe must outlive it.
    const char *base = strrchr(exe.data(), '/');
    base = base ? base + 1 : exe.data();
    // The step id and the executable's name become path components of the
    // execute directory: nothing may lead out of it.
    if (failure.empty() && (!usableComponent(_m._step->id().data()) || !usableComponent(base)))
        failure = string::format("%1$s: 2512-016 Unable to write file %2$s.\n", _m.programName(),
                                 (_m._run_dir + "/" + base).data());
    _m._executable_path = _m._run_dir + "/" + base;
    // A Quiescor step restarted where it ran before finds its executable:
    // the new one is fetched beside it and must be the same.
    string existing;
    struct stat st;
    // The empty branch skips the look at the disk after an earlier failure. lstat() judges a link
    // itself, so even a dangling link counts as an executable that is already there.
    if (!failure.empty()) {
    } else if (lstat(_m._executable_path.data(), &st) == 0) {
        if (!quiescor) {
            failure = string::format(
                "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the "
                "checkpointable job step %4$s.\n",
                _m.programName(), _m._executable_path.data(), StepTasks::localHost().data(),
                _m._step->id().data());
        } else if (st.st_uid != geteuid()) {
            // The effective uid is still the owner's, so geteuid() is the uid the file must belong
            // to.
            failure = string::format(
                "%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by user "
                "with uid = %4$d.  This uid is different than %5$d, the uid of the owner of the "
                "job step.\n",
                _m.programName(), _m._executable_path.data(), StepTasks::localHost().data(),
                int(st.st_uid), int(geteuid()));
        } else {
            // From here to the comparison _executable_path names the copy, such as prog.tmp, while
            // existing keeps the real path. A non-empty existing marks this case further down.
            existing = _m._executable_path;
            _m._executable_path = _m._executable_path + ".tmp";
            // What an interrupted comparison left goes first.
            if (::unlink(_m._executable_path.data()) == 0)
                dprintfx(D_ALWAYS, "%s Removed %s, left by an earlier start.\n", sid(),
                         _m._executable_path.data());
        }
    }
    // A directory from an earlier run is reused if it belongs to the owner. A link is refused,
    // because lstat() does not follow it.
    if (failure.empty() && lstat(_m._run_dir.data(), &st) == 0) {
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n",
                 sid(), _m._run_dir.data());
        dprintfx(D_ALWAYS | D_NOHEADER, "\tReusing the directory\n");
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid_t(cred->uid))
            failure = string::format(
                "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                _m.programName(), "run", _m._run_dir.data(), StepTasks::localHost().data(),
                int(geteuid()), EEXIST, strerror(EEXIST));
    } else if (failure.empty() && may_create && mkdir(_m._run_dir.data(), 0700) != 0) {
        int e = errno;
        failure =
            string::format("%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                           _m.programName(), "run", _m._run_dir.data(),
                           StepTasks::localHost().data(), int(geteuid()), e, strerror(e));
    }
    // The change applies to the whole process and lasts after the return. Made with the owner's
    // rights, it also shows that the owner can enter the directory.
    if (failure.empty() && chdir(_m._run_dir.data()) != 0) {
        int e = errno;
        failure =
            string::format("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                           _m.programName(), "run", _m._run_dir.data(),
                           StepTasks::localHost().data(), int(geteuid()), e, strerror(e));
    }
    // The file the executable goes into: new, no link followed, the
    // owner's.
    int fd = -1;
    if (failure.empty()) {
        // O_EXCL turns an existing name into an error, so a file that appears after the lstat()
        // above is not written over.
        fd = ::open(_m._executable_path.data(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            int e = errno;
            failure = string::format("%1$s: 2512-016 Unable to write file %2$s.\n",
                                     _m.programName(), _m._executable_path.data()) +
                      string::format("errno=%d [%s]\n", e, strerror(e));
        }
    }
    OwnerCredential::unsetUserEuid();
    if (!failure.empty()) {
        // The job manager must not be left with the path of the .tmp copy.
        if (!existing.empty()) _m._executable_path = existing;
        _m.stepError(failure);
        return 1;
    }
    // The request goes out with the starter's own identity.
    string message;
    // fd is closed and message is read right after this call, so the transaction has to be
    // finished with both when it returns.
    int rc = sendToSchedd(
        _m._job->schedd_host,
        new GetExecutableOutboundTransaction(_m._step->id(), fd, _m._executable_path, &message));
    ::close(fd);
    if (!existing.empty()) {
        // The copy is compared and removed with the owner's rights.
        string fetched = _m._executable_path;
        _m._executable_path = existing;
        // Starts as false, so a copy that did not arrive or could not be compared does not count
        // as equal.
        bool same = false;
        if (OwnerCredential::setUserEuid(*cred, error) == 0) {
            same = rc == 0 && sameContents(fetched, existing);
            ::unlink(fetched.data());
            OwnerCredential::unsetUserEuid();
        }
        // A failed transfer is left to the report below, so that it is not taken for a different
        // executable.
        if (rc == 0 && !same) {
            _m.stepError(string::format(
                "%1$s: 2512-940 The new staged executable %2$s is different from the executable "
                "that already exists on %3$s for the checkpointable job step %4$s.\n",
                _m.programName(), _m._executable_path.data(), StepTasks::localHost().data(),
                _m._step->id().data()));
            return 1;
        }
    }
    if (rc != 0) {
        // A reason given by the transaction has precedence; this general text is used when there
        // is none.
        if (message.empty())
            message =
                string::format("%s: Cannot receive executable from Schedd\n", _m.programName());
        _m.stepError(message);
        return 1;
    }
    return 0;
}
