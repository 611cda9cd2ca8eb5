/*
 * Serves the three fetches a starter makes for its step: the job, the staged executable and the
 * owner's credential. The do_command methods share one path: read the step id, let starterStep
 * find the record and check the requester, turn the stream round to encode, answer, and give the
 * record's reference back. The outcome stays in _result, which is 0 when the data could not be
 * sent. The job is copied under its lock and sent after the lock is gone, whereas the executable
 * is sent with its lock held.
 */
#include "schedd/fanout/ScheddStarterService.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "coremz/model/Credential.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/ScheddStep.h"

namespace {

// Used for both halves of the copy in job_with_step and for the send to the starter, so all three
// route the job in the same way.
const uint32_t job_route_flag = 0x25000058;
const uint32_t credential_route_flag = 0x25000051;

const char *peer_name(Machine *peer) { return peer ? peer->name().data() : "(unknown)"; }

// Takes whatever element arrives; job_with_step checks the type afterwards with a dynamic_cast.
Element *accept_any(Element *e) { return e; }

// A copy of job that holds the step stepId alone: the job routed into a
// buffer and read back, then every other step dropped. Null on failure; the
// caller holds one reference.
Job *job_with_step(Job *job, const string &stepId) {
    // The writing stream fills this buffer. Each stream lives in its own block, so the writer is
    // gone before the reader starts, and both are gone before the buffer is freed.
    datum block{nullptr, 0};
    int ok;
    {
        MzStream out(&block, 0);
        out.setRouteFlag(job_route_flag);
        ok = Element::route_encode(out, job) && out.endofrecord(1);
    }
    Element *e = nullptr;
    if (ok && block.dptr) {
        MzStream in(&block, 1);
        in.setRouteFlag(job_route_flag);
        ok = Element::route_decode(in, e, &accept_any);
    }
    free(block.dptr);
    // An element that is not a Job gives a null cast, and a failed decode may have left an element
    // too; the branch below discards either.
    Job *copy = ok ? dynamic_cast<Job *>(e) : nullptr;
    if (!copy) {
        if (e) Element::discard(e);
        return nullptr;
    }
    copy->get_ref("job_with_step");
    UiLink<Step> *cur = nullptr;
    // The loop header has no advance because the body moves the cursor itself, after a deletion as
    // well as after a kept step. With steps 0, 1 and 2 and the id of step 1, it drops 0, keeps 1
    // and drops 2.
    for (Step *s = copy->getFirstStep(cur); s != nullptr;) {
        if (s->id() != stepId) {
            copy->steps.delete_elem(s, cur);
            s = copy->getNextStep(cur);
        } else {
            s = copy->getNextStep(cur);
        }
    }
    return copy;
}

// The position of the step in its job, counted from 0; -1 when absent.
int step_index(Step *step) {
    // The search compares pointers, so the step must be the job's own object and not a copy. The
    // second step of a job gives 1.
    Job *job = step ? step->job() : nullptr;
    if (!job) return -1;
    int i = 0;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur), i++)
        if (s == step) return i;
    return -1;
}

}  // namespace

ScheddStep *starterStep(MzStream &stream, Machine *peer, const string &stepId, const char *who) {
    ScheddRegistry *d = ScheddRegistry::current();
    // The reference is taken under the name who. It passes to the caller with the returned record,
    // or is given back here on refusal.
    ScheddStep *record = d ? d->findStep(stepId, who) : nullptr;
    if (!record) return nullptr;
    bool dispatched_there = false;
    // One matching machine is enough. A record with a machineCount of 0, or without a machine
    // list, matches none and is refused below.
    for (int i = 0; i < record->machineCount && !dispatched_there; i++) {
        MzMachine *m = record->machines ? record->machines[i] : nullptr;
        dispatched_there = m && ScheddPeer::isHost(stream, peer, m->name().data());
    }
    // Both tests must pass: a daemon on a machine outside the step is refused, and so is a
    // requester on the right machine without a daemon's identity. The caller gets the same null as
    // for an unknown step.
    if (!dispatched_there || !ScheddPeer::isDaemonIdentity(stream)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: Step %s was not dispatched to %s (user %s); the request is refused.\n", who,
                 stepId.data(), peer_name(peer),
                 stream.isAuthenticated() ? stream.userName().data() : "(unknown)");
        record->rel_stepRef(who);
        return nullptr;
    }
    return record;
}

SendJobStepInboundTransaction::~SendJobStepInboundTransaction() {}
SendExecutableInboundTransaction::~SendExecutableInboundTransaction() {}
SendCredentialsInboundTransaction::~SendCredentialsInboundTransaction() {}

void SendJobStepInboundTransaction::do_command() {
    static const char *who = "SEND_JOB_STEP";
    MzStream &s = *_stream;
    s.decode();
    if (!(_result = s.route(stepId))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n",
                 errno);
        return;
    }
    dprintfx(D_PERF, "@@@ SEND_JOB_STEP to startd stepid %s\n", stepId.data());
    ScheddStep *record = starterStep(s, _peer, stepId, who);
    // The request is read; the answer follows on the same connection.
    s.encode();
    int ack = record ? 1 : 0;
    if (!record)
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.data());
    if (!(s.route(ack) && s.endofrecord(1)))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n",
                 stepId.data());
    // The starter has its 0, and without a record there is no reference to give back.
    if (!record) return;
    QdJob *job = dynamic_cast<QdJob *>(record->step() ? record->step()->job() : nullptr);
    // The lock covers the making of the copy and not the send, so a slow starter does not hold up
    // writers of the job. A job that is not a QdJob leaves copy null and ends as a send error.
    if (job) MZ_READ_LOCK(job->jobLock(), "Job");
    Job *copy = job ? job_with_step(job, stepId) : nullptr;
    if (job) MZ_UNLOCK(job->jobLock(), "Job");
    if (copy) {
        dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.data(),
                 peer_name(_peer));
        s.setRouteFlag(job_route_flag);
        s.encode();
        _result = Element::route_encode(s, copy) && s.endofrecord(1);
        copy->rel_ref("job_with_step");
    } else {
        _result = 0;
    }
    if (!_result) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n",
                 stepId.data());
    } else {
        // The ack is waited for, but its value is not used: a missing one is logged and _result
        // stays as the send left it.
        s.decode();
        int starter_ack = 0;
        if (!(s.skiprecord() && s.route(starter_ack)))
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n",
                     stepId.data());
    }
    record->rel_stepRef(who);
}

void SendExecutableInboundTransaction::do_command() {
    static const char *who = "SEND_EXECUTABLE";
    MzStream &s = *_stream;
    s.decode();
    if (!(_result = s.route(stepId))) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        return;
    }
    ScheddStep *record = starterStep(s, _peer, stepId, who);
    if (!record) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.data());
        // The starter hears it at once and rejects the step, instead of
        // waiting for an answer that never comes.
        s.encode();
        int none = 0;
        _result = s.route(none) && s.endofrecord(1);
        return;
    }
    dprintfx(D_PERF, "@@@  SEND_EXECUTABLE to starter stepid %s\n", stepId.data());
    Step *step = record->step();
    Job *job = step ? step->job() : nullptr;
    string spool =
        MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("SPOOL") : string();
    // The name uses the queue key, padded to six digits, and the step's position rather than its
    // number: key 4 and position 1 give /job000004.ickpt.1. Two ints of full length still fit in
    // the 64 bytes.
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.%d", job ? job->queue_key : 0, step_index(step));
    string path = spool + name;
    ScheddSpoolAccess *d = ScheddSpoolAccess::current();
    // Held from the check of the file to the end of the transfer, so a writer that takes this lock
    // cannot change the staged file halfway through.
    MZ_READ_LOCK(d->stagedExecutablesLock(), "executable lock");
    FileDesc *fd = nullptr;
    struct stat st;
    // stat follows a symbolic link but O_NOFOLLOW makes the open fail on one, so a link as the
    // last part of the path is not sent.
    if (job && job->queue_key >= 1 && stat(path.data(), &st) == 0 && S_ISREG(st.st_mode)) {
        fd = FileDesc::open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.data());
    }
    // The status follows from the open descriptor, not from the check before it, so a 1 is
    // promised only when there is a file to send.
    int status = fd ? 1 : 0;
    // The request is read; the answer follows on the same connection.
    s.encode();
    if (!s.route(status)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n",
                 stepId.data());
        _result = 0;
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n",
                 stepId.data());
        // The status ends its own record before any file bytes, since the starter decides by it
        // whether to receive a transfer.
        _result = s.endofrecord(1);
        if (!fd) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n",
                     stepId.data(), path.data(), "");
        } else if (_result) {
            NetFile file(path.data(), fd, &s);
            int64_t n = file.send();
            if (n < 0) {
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n",
                         stepId.data(), path.data(), errno);
                _result = 0;
            } else {
                dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n",
                         stepId.data(), (unsigned long long)file.bytes());
            }
        }
    }
    // The NetFile is out of scope by now, so nothing uses the descriptor; deleting a null one does
    // nothing.
    delete fd;
    MZ_UNLOCK(d->stagedExecutablesLock(), "executable lock");
    record->rel_stepRef(who);
}

void SendCredentialsInboundTransaction::do_command() {
    static const char *who = "SEND_CREDENTIALS";
    MzStream &s = *_stream;
    s.decode();
    if (!(_result = s.route(stepId))) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n",
                 peer_name(_peer), errno);
        return;
    }
    dprintfx(D_PERF, "@@@ SendCredentials stepid %s\n", stepId.data());
    ScheddStep *record = starterStep(s, _peer, stepId, who);
    if (!record) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n",
                 stepId.data(), peer_name(_peer));
        // The connection ends: the starter hears at once that nothing comes.
        _result = 0;
        return;
    }
    // A record without a step, a job or a credential ends with _result 0 and no answer sent, and
    // is logged like a failed send.
    Job *job = record->step() ? record->step()->job() : nullptr;
    Credential *cred = job ? job->credential() : nullptr;
    // The request is read; the answer follows on the same connection.
    if (cred) {
        s.setRouteFlag(credential_route_flag);
        s.encode();
        _result = Element::route_encode(s, cred) && s.endofrecord(1);
    } else {
        _result = 0;
    }
    if (!_result)
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                 peer_name(_peer), stepId.data());
    record->rel_stepRef(who);
}
