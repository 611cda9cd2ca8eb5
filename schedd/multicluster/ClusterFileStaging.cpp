// Cluster file staging through the user proxy.
#include "schedd/multicluster/ClusterFileStaging.h"

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "schedd/intake/ScaleAcrossChecks.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "schedd/records/QdJob.h"

namespace {

// A proxy made here, with its one reference.
RefHolder<UserProxyProcess> configure(UserProxyProcess *p, const ClusterFileStaging::Settings &s,
                                      const char *label) {
    // The holder takes the reference before the settings are applied. A caller either keeps the
    // holder for the length of one operation or detaches it to hand the reference on.
    RefHolder<UserProxyProcess> ref(p, label);
    if (!s.program.empty()) p->setProgram(s.program);
    if (s.timeoutSeconds > 0) p->setTimeout(s.timeoutSeconds);
    return ref;
}

// Pairs of paths that differ, from one list to the other.
void pairs(Vector<string> &from, Vector<string> &to, Vector<string> &src, Vector<string> &dst) {
    // Stops at the end of the shorter list, so an entry without a partner is ignored. Source and
    // destination grow together and keep matching indexes: from {/a, /b} and to {/a, /c} give src
    // {/b} and dst {/c}.
    for (int i = 0; i < from.size() && i < to.size(); i++) {
        if (from[i] == to[i]) continue;
        src.insert(from[i]);
        dst.insert(to[i]);
    }
}

// Sets a copy flag and writes the job when flag 0x1 asks for it; false
// when the write failed.
bool mark(const ClusterFileStaging::Settings &s, QdJob &job, int64_t bit) {
    // The bit goes in before the write so that the written job carries it. After a failed write it
    // is still set in memory, and the caller decides whether to clear it: the input copies do, the
    // output copies keep it.
    job.clusterFileFlags(job.clusterFileFlags() | bit);
    // Without 0x1 the change stays in memory and counts as success.
    if (!(job.clusterFileFlags() & QdJobStructure::CLUSTER_FILES_REWRITE)) return true;
    // An empty writer counts as a failed write.
    return s.writeJob && s.writeJob(job);
}

// Looks at the first step alone, and a job without steps has neither flag. The two flags live in
// different fields, sv_flags and flags, so the masks must not be swapped.
bool first_step_flag(QdJob &job, bool distributed) {
    UiLink<Step> *c = nullptr;
    Step *first = job.getFirstStep(c);
    if (first == nullptr) return false;
    if (distributed) return (first->stepVars().sv_flags & StepVars::SV_DISTRIBUTED) != 0;
    return (first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) != 0;
}

}  // namespace

bool ClusterFileStaging::isLocalJob(const Settings &s, QdJob &job) {
    ClusterInfo *info = job.clusterInfo();
    // An empty submitting cluster name also counts as local.
    return info == nullptr || info->submitting_cluster.empty() ||
           info->submitting_cluster == s.clusterName;
}

// The key is padded to at least six digits: 12 gives job000012.jcf, while 1234567 is written in
// full.
string ClusterFileStaging::jobCommandFile(const Settings &s, QdJob &job) {
    return string::format("%s/job%06d.jcf", s.spoolDir.data(), job.queue_key);
}

// Builds the argument, creates the proxy, spawns its child, merges the re-parsed job and then
// checks it, stopping at the first nonzero result. *proxy is null until the proxy exists, so after
// a failure to build the argument the caller has nothing to release.
int ClusterFileStaging::startUserProxy(const Settings &s, QdJob &job, MzStream &stream,
                                       string &message, UserProxyProcess **proxy,
                                       const char *fileMode) {
    static const char *sig = "int ClusterFileStaging::startUserProxy()";
    *proxy = nullptr;
    string jcf = jobCommandFile(s, job);
    // Read from the job as it stands before the merge; the argument and the proxy must be given
    // the same version.
    const int version = first_step_flag(job, true) ? 100 : 140;
    // Decided once, before the merge can change the job, so that the file mode in the argument and
    // the keep flag of the merge agree.
    const bool keep = job.cluster_input_local.size() > 0;
    string arg;
    if (!UserProxyProcess::reparseArgument(job, version, keep ? fileMode : "", arg,
                                           UserProxyProcess::localHostName(), message))
        return -2;
    dprintfx(D_MUSTER,
             "(MUSTER) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling "
             "spawnChild.\n",
             arg.data());
    // Handed to the caller, who gives it back.
    *proxy = configure(new UserProxyProcess(&stream, arg.data(), &job, message, version), s, sig)
                 .detach();
    // *proxy is already set here, so the caller must release it even when the spawn fails.
    int rc = (*proxy)->spawnChild();
    if (rc != 0) return rc;
    dprintfx(D_MUSTER, "(MUSTER) startUserProxy: Calling mergeJobObjects.\n");
    rc = (*proxy)->mergeJobObjects(jcf.data(), keep ? 1 : 0);
    if (rc != 0) return rc;
    // Comes after the merge because the flag and the checks then see the re-parsed job. Without a
    // config the checks are skipped.
    if (s.config && first_step_flag(job, false)) {
        rc = ScaleAcrossChecks::checkJob(job, *s.config, s.mainCluster, message);
        if (rc != 0) return rc;
    }
    return 0;
}

int ClusterFileStaging::copyLocalClusterInputFiles(const Settings &s, QdJob &job,
                                                   UserProxyProcess *proxy, string &message) {
    static const char *sig = "int ClusterFileStaging::copyLocalClusterInputFiles()";
    if (job.cluster_input_local.size() == 0) return 0;
    dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the local job.\n", sig);
    // The mark comes before the first copy: if it cannot be recorded, no file is made that the
    // removal would not know of.
    if (!mark(s, job, QdJobStructure::CLUSTER_INPUT_COPIES)) {
        message = string::format("Cannot update job %s in JobQueue.\n", job.id().data());
        // The cast widens the constant before the complement, which keeps the upper flag bits: 0x3
        // becomes 0x1.
        job.clusterFileFlags(job.clusterFileFlags() &
                             ~int64_t(QdJobStructure::CLUSTER_INPUT_COPIES));
        // The sender hears that no file is taken, and then why.
        if (proxy != nullptr) proxy->refuseFiles();
        return -2;
    }
    Vector<string> src(0, 5), dst(0, 5);
    // Input goes from the local to the remote paths. When every pair is equal the lists are empty,
    // and the proxy is still called with them.
    pairs(job.cluster_input_local.edit(), job.cluster_input_remote.edit(), src, dst);
    if (proxy) {
        // A reference of its own for the length of the copy; the caller's stays with the caller.
        RefHolder<UserProxyProcess> hold(proxy, sig);
        return proxy->copyLocalFiles(src, dst, 0);
    }
    // Without a proxy from startUserProxy one is made for this copy alone. The last argument is 1
    // for a proxy made here and 0 for one whose child was already spawned.
    RefHolder<UserProxyProcess> ref = configure(new UserProxyProcess("-rw", &job, message), s, sig);
    return ref->copyLocalFiles(src, dst, 1);
}

int ClusterFileStaging::receiveClusterInputFiles(const Settings &s, QdJob &job,
                                                 UserProxyProcess *proxy, string &message) {
    static const char *sig = "int ClusterFileStaging::receiveClusterInputFiles()";
    if (job.cluster_input_local.size() == 0) return 0;
    dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the remote job.\n", sig);
    if (!mark(s, job, QdJobStructure::CLUSTER_INPUT_COPIES)) {
        message = string::format("Cannot update job %s in JobQueue.\n", job.id().data());
        job.clusterFileFlags(job.clusterFileFlags() &
                             ~int64_t(QdJobStructure::CLUSTER_INPUT_COPIES));
        return -2;
    }
    if (proxy == nullptr) return -2;
    RefHolder<UserProxyProcess> hold(proxy, sig);
    // The whole list is passed, equal pairs included, because the sending side also walks its
    // whole list.
    return proxy->receiveFiles(job.cluster_input_remote.edit(), 0);
}

int ClusterFileStaging::sendClusterInputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                              string &message, bool *refused) {
    static const char *sig = "int ClusterFileStaging::sendClusterInputFiles()";
    // Set before the early return, so the caller can read it when there was nothing to send.
    if (refused != nullptr) *refused = false;
    if (job.cluster_input_local.size() == 0) return 0;
    RefHolder<UserProxyProcess> ref =
        configure(new UserProxyProcess(&stream, "-r", &job, message, -1), s, sig);
    // The job's side decides which list names the files here: in the submitting cluster they lie
    // at the local paths, in another cluster at the remote ones.
    int rc = ref->sendFiles(isLocalJob(s, job) ? job.cluster_input_local.edit()
                                               : job.cluster_input_remote.edit());
    // The receiver's answer arrives during the send, so it is read afterwards while the holder
    // still keeps the proxy.
    if (refused != nullptr) *refused = ref->receiverRefused();
    return rc;
}

int ClusterFileStaging::copyLocalClusterOutputFiles(const Settings &s, QdJob &job,
                                                    string &message) {
    static const char *sig = "int ClusterFileStaging::copyLocalClusterOutputFiles()";
    if (job.cluster_output_local.size() == 0) return 0;
    Vector<string> src(0, 5), dst(0, 5);
    // Output goes the opposite way to input, from the remote to the local paths.
    pairs(job.cluster_output_remote.edit(), job.cluster_output_local.edit(), src, dst);
    int rc;
    {
        // The inner block drops the proxy's reference before the job is marked and perhaps
        // written.
        RefHolder<UserProxyProcess> ref =
            configure(new UserProxyProcess("-rw", &job, message), s, sig);
        rc = ref->copyLocalFiles(src, dst, 1);
    }
    if (rc != 0) return rc;
    // The copies are already in place, so a failed write is logged and the result stays 0. The
    // flag remains set in memory.
    if (!mark(s, job, QdJobStructure::CLUSTER_OUTPUT_COPIES))
        dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", job.id().data());
    return 0;
}

int ClusterFileStaging::sendClusterOutputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                               string &message) {
    static const char *sig = "int ClusterFileStaging::sendClusterOutputFiles()";
    if (job.cluster_output_local.size() == 0) return 0;
    int rc;
    {
        RefHolder<UserProxyProcess> ref =
            configure(new UserProxyProcess(&stream, "-r", &job, message, -1), s, sig);
        // The output lies at the remote paths here; the receiver stores it under the local ones.
        rc = ref->sendFiles(job.cluster_output_remote.edit());
    }
    if (rc != 0) return rc;
    // Reached after a complete send, so a failed transfer leaves the flag clear. As with local
    // copies, a failed write is only logged.
    if (!mark(s, job, QdJobStructure::CLUSTER_OUTPUT_COPIES))
        dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", job.id().data());
    return 0;
}

int ClusterFileStaging::receiveClusterOutputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                                  string &message) {
    static const char *sig = "int ClusterFileStaging::receiveClusterOutputFiles()";
    if (job.cluster_output_local.size() == 0) return 0;
    RefHolder<UserProxyProcess> ref =
        configure(new UserProxyProcess(&stream, "-w", &job, message, -1), s, sig);
    // Sets no copy flag: for output passed between clusters the sending side keeps that record.
    return ref->receiveFiles(job.cluster_output_local.edit(), 1);
}
