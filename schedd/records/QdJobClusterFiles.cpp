// Removal of a job's cluster file copies as the job's owner.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdJob.h"
#include "coremz/runtime/RefHolder.h"

namespace {

bool is_local_job(Job *job) {
    ClusterInfo *info = job->clusterInfo();
    if (!info || info->submitting_cluster.empty()) return true;
    // this_cluster hands out a reference.
    const RefHolder<MzCluster> here = RefHolder<MzCluster>::adopt(
        MzNetProcess::theConfig ? MzNetProcess::theConfig->this_cluster() : nullptr,
        "MzConfig::this_cluster");
    return here && here->name == info->submitting_cluster;
}

void add_copies(Vector<string> &paths, const Vector<string> &local, const Vector<string> &remote,
                bool localJob) {
    for (int i = 0; i < remote.size(); i++) {
        const string &r = remote[i];
        if (r.empty()) continue;
        if (localJob && i < local.size() && local[i] == r) continue;
        paths.insert(r);
    }
}

}  // namespace

void QdJob::clusterFileCopies(Vector<string> &paths) {
    bool localJob = is_local_job(this);
    if (cluster_file_flags & CLUSTER_INPUT_COPIES)
        add_copies(paths, cluster_input_local, cluster_input_remote, localJob);
    if (cluster_file_flags & CLUSTER_OUTPUT_COPIES)
        add_copies(paths, cluster_output_local, cluster_output_remote, localJob);
}

int QdJob::deleteClusterFiles(string &message) {
    static const char *sig = "int QdJob::deleteClusterFiles(string&)";
    bool inputs = (cluster_file_flags & CLUSTER_INPUT_COPIES) && cluster_input_remote.size() > 0;
    bool outputs = (cluster_file_flags & CLUSTER_OUTPUT_COPIES) && cluster_output_remote.size() > 0;
    if (!inputs && !outputs) return 0;
    Vector<string> paths(0, 5);
    clusterFileCopies(paths);
    // A flag is cleared only once its copies are gone, so that a removal
    // that failed is tried again by the next one.
    if (paths.size() == 0) {
        clearClusterFileCopies();
        return 0;
    }

    // The owner's identity, looked up before the child starts.
    Credential *cred = credential();
    string owner = cred ? cred->user_name : string();
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (owner.empty() || getpwnam_r(owner.data(), &pw, buf.data(), buf.size(), &found) != 0 ||
        !found) {
        message += string::format(
            "%s: Cannot find the owner %s of job %s; its cluster files are not removed.\n", sig,
            owner.data(), id().data());
        dprintfx(D_ALWAYS, "%s", message.data());
        return -2;
    }
    uid_t uid = found->pw_uid;
    gid_t gid = found->pw_gid;
    // The owner's groups, gathered before the fork: the child only makes
    // system calls.
    int ngroups = 64;
    std::vector<gid_t> groups(ngroups);
    if (getgrouplist(found->pw_name, gid, groups.data(), &ngroups) < 0) {
        groups.resize(ngroups > 0 ? ngroups : 1);
        if (getgrouplist(found->pw_name, gid, groups.data(), &ngroups) < 0) ngroups = 0;
    }
    if (ngroups < 0) ngroups = 0;
    std::vector<const char *> names;
    for (int i = 0; i < paths.size(); i++) names.push_back(paths[i].data());

    // A process manager reaps every child of the process as it ends: the
    // child is then forked through it, so that its status is not lost.
    const bool viaManager = ProcessQueuedInterrupt::process_manager != nullptr;
    std::unique_ptr<Process> managed(viaManager ? new Process() : nullptr);
    pid_t pid = viaManager ? managed->fork(nullptr, 0, nullptr) : fork();
    if (pid < 0) {
        message += string::format(
            "%s: Cannot start the process that removes the cluster files of job %s: %s\n", sig,
            id().data(), strerror(errno));
        return -2;
    }
    if (pid == 0) {
        // The removal runs with the owner's rights only.
        bool same = geteuid() == uid && getegid() == gid;
        if (!same && (setgroups(static_cast<size_t>(ngroups), groups.data()) != 0 ||
                      setgid(gid) != 0 || setuid(uid) != 0))
            _exit(2);
        if (getuid() != uid || geteuid() != uid) _exit(2);
        int failed = 0;
        for (const char *n : names)
            if (unlink(n) != 0 && errno != ENOENT) failed = 1;
        _exit(failed);
    }
    int status = 0;
    if (viaManager) {
        // The end is also looked for here, not only by the signal thread:
        // that thread may itself be waiting for this one (a shut-down).
        while (managed->wait_for_exit(200) == 0) Process::handle(SIGCHLD);
        status = managed->wait_status();
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const char *why = WIFEXITED(status) && WEXITSTATUS(status) == 2
                              ? "cannot act as the owner"
                              : "some files could not be removed";
        message += string::format("%s: Cluster files of job %s not all removed: %s.\n", sig,
                                  id().data(), why);
        dprintfx(D_ALWAYS, "%s", message.data());
        return -2;
    }
    clearClusterFileCopies();
    dprintfx(D_FULLDEBUG, "%s: %d cluster file copies of job %s removed.\n", sig, paths.size(),
             id().data());
    return 0;
}
