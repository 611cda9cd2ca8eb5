/*
 * Builds and runs the negotiator's outbound orders that get a schedd's jobs back and return job
 * maps to it. SendAllJobsCommand sends its request, reads the jobs into a local list and admits
 * them under the control and queue locks; follow-up orders are queued after those locks are
 * dropped. returnJobMaps turns a received copy into a SendJobMap order, which owns its two maps
 * until it is destroyed. For each order, do_command does one exchange on the stream and reInit
 * answers 1 to send again or 0 to give up. Locks are taken in one order throughout: control first,
 * then the update queues.
 */
#include "cm/outbound/ScheddResendOrders.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "cm/outbound/RefetchJobsOutboundTx.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/ResendReads.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRecount.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

namespace {

// Null until the negotiator and its configuration exist. Callers adopt the result, so a reference
// comes with it and has to be released.
MzCluster *local_cluster() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || negotiator->cm_config == nullptr) return nullptr;
    return negotiator->cm_config->this_cluster();
}

// This cluster's multicluster record, referenced, or null.
MzMCluster *local_mcluster() {
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(local_cluster(), "SendAllJobsCommand");
    return cl ? cl->getMCluster() : nullptr;
}

// Marks every step whose schedd this is as awaiting verification.
void mark_steps_unverified(cmMachine *m) {
    m->schedd_steppath.scan(&cmMachine::set_verify_on, nullptr, nullptr);
}

// For a datum whose struct came from new and whose buffer came from malloc. A datum straight from
// prepareMap has a calloc'ed struct and belongs to free_prepared instead; mixing the two
// mismatches the allocators.
void free_map(datum *d) {
    if (d == nullptr) return;
    std::free(d->dptr);
    delete d;
}

// The flag word's mark of a copy the main cluster distributed to this
// cluster; the admission turns it into the step's SV_DISTRIBUTED, which a
// job received here has not gone through yet.
constexpr int kFlagDistributed = 0x2000;

// The machines the taken-in steps of these jobs run on, each once, held.
std::vector<RefHolder<cmMachine>> machines_of(Vector<cmJob *> &jobs, const char *sig) {
    // Keyed by address, so steps on machines A, A and B give two holders, and the later recount
    // runs once per machine.
    std::set<cmMachine *> seen;
    std::vector<RefHolder<cmMachine>> out;
    for (int j = 0; j < jobs.size(); j++) {
        if (jobs[j] == nullptr || (jobs[j]->marks & cmJob::MARK_DUPLICATE)) continue;
        UiLink<Step> *cur = nullptr;
        for (Step *t = jobs[j]->getFirstStep(cur); t != nullptr; t = jobs[j]->getNextStep(cur)) {
            cmStep *s = dynamic_cast<cmStep *>(t);
            if (s == nullptr) continue;
            for (const auto &node : s->_node_usages)
                for (const NodeMachineUsage &u : node)
                    if (u.machine != nullptr && seen.insert(u.machine).second)
                        out.emplace_back(u.machine, sig);
        }
    }
    return out;
}

// Either sign is enough, so the test holds for a step both before and after its admission.
bool distributed_copy(cmStep *s) {
    return s->isDistributed() || (s->stepVars().flags & kFlagDistributed) != 0;
}

// prepareMap gives a calloc'ed datum; the job-map order takes new'ed ones.
datum *as_new(datum *&d) {
    // Only the struct is copied; the buffer keeps its address and changes owner. Nulling the
    // caller's pointer makes a later free_prepared on it do nothing, so the buffer is not freed
    // twice. The argument must not be null.
    datum *owned = new datum(*d);
    std::free(d);
    d = nullptr;
    return owned;
}

// The jobs a read handed over, one reference each: what is still listed
// when the scope ends is let go.
struct ReadJobs {
    // Keeps a reference to the caller's list, not a copy, so jobs added after construction are
    // covered too, and a list cleared by then leaves the destructor nothing to release.
    ReadJobs(Vector<cmJob *> &list, const char *sig) : list(list), sig(sig) {}
    ReadJobs(const ReadJobs &) = delete;
    ReadJobs &operator=(const ReadJobs &) = delete;
    ~ReadJobs() {
        for (int i = 0; i < list.size(); i++)
            if (list[i] != nullptr) list[i]->rel_ref(sig);
        list.clear();
    }
    Vector<cmJob *> &list;
    const char *sig;
};

// A map prepareMap made that no order took.
void free_prepared(datum *d) {
    if (d == nullptr) return;
    std::free(d->dptr);
    std::free(d);
}

}  // namespace

// Needs a matching takenIn. In do_command the Reading guard makes that call on every way out of
// the scope.
void SendAllJobsCommand::readBegins(NegotiatorContext *negotiator) {
    resend_read_begins(negotiator);
}

void SendAllJobsCommand::takenIn(NegotiatorContext *negotiator) {
    resend_read_taken_in(negotiator);
}

bool SendAllJobsCommand::awaitTakenIn(NegotiatorContext *negotiator, int ms) {
    return resend_reads_await(negotiator, ms);
}

// Sends nothing unless the job's first step is a scale-across step and a distributed copy; a null
// job or one without steps is passed over. The caller can therefore hand over every job of an
// answer without sorting them first.
void returnJobMaps(cmJob *job, const char *sig) {
    UiLink<Step> *cur = nullptr;
    cmStep *s = job ? dynamic_cast<cmStep *>(job->getFirstStep(cur)) : nullptr;
    if (s == nullptr || !s->isScaleAcross() || !distributed_copy(s)) return;
    Credential *cred = job->credential();
    // This 0x2000 is tested in the credential's flags, a different word from the step flags that
    // kFlagDistributed belongs to. It picks which key the second map is made under.
    uint32_t second = cred && (cred->flags & 0x2000) ? 0x3a00006bu : 0x3a00006au;
    datum *job_map = job->prepareMap(0x3a000069u);
    datum *cred_map = job->prepareMap(second);
    // Both maps are needed. If just one could be made, no order is queued and that one is freed at
    // the end.
    if (job_map && cred_map) {
        // get_machine hands out a reference.
        RefHolder<Machine> found_m =
            RefHolder<Machine>::adopt(Machine::get_machine(job->schedd_host.data()), sig);
        cmMachine *m = dynamic_cast<cmMachine *>(found_m.get());
        if (m != nullptr) {
            dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
            PlainHold machine_lock(m->machine_lock, PlainHold::WRITE);
            dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
            // Changes the state only when the schedd was not already marked up, so a machine that
            // is up keeps its last_heard time.
            if (!(m->state_flags & cmMachine::SCHEDD_UP)) {
                m->state_flags |= cmMachine::SCHEDD_UP;
                m->schedd_state = MzMachine::SCHEDD_AVAIL;
                m->last_heard = static_cast<int>(time(nullptr));
                dprintfx(D_MUSTER, "Remote Schedd on machine %s is up\n", m->name().data());
            }
            // The line comes before the release, as it always has.
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
            // Let go before queueing, so that queueSchedd does not run with this machine's write
            // lock held.
            machine_lock.release();
            // From here the order owns both maps and its destructor frees them with free_map,
            // which is why the structs have to be new'ed ones.
            datum *jm = as_new(job_map);
            datum *cr = as_new(cred_map);
            m->queueSchedd(new SendJobMapOutboundTransaction(job, jm, cr));
        }
        found_m.release();
    }
    // Both pointers are null if the order was queued. Otherwise this frees whatever prepareMap
    // made.
    free_prepared(job_map);
    free_prepared(cred_map);
}

// ------------------------------------------------------------ SendAllJobs

void SendAllJobsCommand::do_command() {
    static const char *sig = "virtual void SendAllJobsCommand::do_command()";
    static const char *who = "SendAllJobs::do_command";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    cmMachine *schedd = ScheddOrderRetry::destination(this);
    const char *host = schedd ? schedd->name().data() : ScheddOrderRetry::peerHost(_stream);
    int code = command();
    const char *name = transaction_name(code);
    Vector<cmJob *> jobs(0, 5);
    // Declared after jobs, so it is destroyed first and still finds a live list.
    const ReadJobs read_jobs(jobs, sig);
    // Reset on every attempt, since the same order can run again after reInit.
    _admitted = 0;
    setRouteLevels(upperRouteLevel(), 2);
    _stream->setRouteFlag(routeFlag());

    if (code == REMOTE_SEND_ALL_JOBS) {
        string cluster;
        RefHolder<MzMCluster> mc =
            RefHolder<MzMCluster>::adopt(local_mcluster(), "SendAllJobsCommand");
        if (mc) {
            cluster = mc->name();
            mc.release();
        } else {
            dprintfx(D_ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction %s "
                     "to schedd at %s.\n",
                     sig, name, host);
        }
        // Routed even when no cluster record was found, so the request keeps the same fields in
        // either case.
        if (_result) _result = _stream->route(cluster);
    }
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    // Nothing has been read yet, so there are no job references to give back.
    if (!_result) return;

    dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", code, host);
    _stream->decode();
    bool read_ok = false;
    // From the answer's first record until it is taken in, job queries
    // wait for it (NegotiatorContext::await_resends).
    struct Reading {
        NegotiatorContext *n = nullptr;
        ~Reading() {
            if (n) SendAllJobsCommand::takenIn(n);
        }
    } reading;
    // The first skiprecord moves to the answer; the one after receive_steps has to succeed as
    // well. An answer whose steps all arrived but whose end is missing therefore counts as not
    // read whole, and none of its jobs are admitted.
    if (negotiator != nullptr && _stream->skiprecord()) {
        reading.n = negotiator;
        SendAllJobsCommand::readBegins(negotiator);
        _result = negotiator->receive_steps(*_stream, &jobs, code);
        if (_result) _result = _stream->skiprecord() ? 1 : 0;
        read_ok = _result != 0;
    } else {
        _result = 0;
    }
    if (!read_ok)
        dprintfx(D_ALWAYS, "%s: The answer of the schedd on %s to %s could not be read whole.\n",
                 who, host, name);
    _stream->encode();
    // Done before process_received_steps, so the mark is already there when the jobs are
    // processed. Jobs of a partly read answer get it too, but are released below.
    for (int i = 0; i < jobs.size(); i++) jobs[i]->marks |= cmJob::MARK_RESENT;

    const char *reason = "it could not be read whole";
    bool admitted = false;
    std::vector<RefHolder<cmMachine>> running_on;
    if (negotiator != nullptr && schedd != nullptr) {
        // The schedd's steps are marked under its machine's lock (several
        // records at once): with the process-wide control, taken before
        // the queues.
        ControlHold control;
        // Held for writing across the whole admission, so other users of this lock do not see the
        // answer half taken in.
        SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE,
                               "Update Queues", who);
        // Asked again here because the schedd can go down while its answer is being read.
        if (schedd->check_schedd()) {
            if (read_ok) {
                if (dprintf_flag_is_set(D_QUEUE)) {
                    dprintfx(D_QUEUE, "User and group queues before send all jobs\n");
                    negotiator->show_queues_usergroup();
                }
                negotiator->process_received_steps(&jobs);
                // Collected while the queues are still locked. The holders keep the machines alive
                // for the recount, which runs after both locks are released.
                running_on = machines_of(jobs, sig);
                schedd->verify_steps();
                negotiator->resend_incomplete(schedd);
                if (dprintf_flag_is_set(D_QUEUE)) {
                    dprintfx(D_QUEUE, "User and group queues after send all jobs\n");
                    negotiator->show_queues_usergroup();
                }
                admitted = true;
                _admitted = jobs.size();
            }
        } else {
            dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n",
                     host);
            reason = "schedd is down";
            // A schedd that went down does not count as a failed order, even if the read failed
            // before.
            _result = 1;
        }
    } else if (negotiator == nullptr) {
        reason = "there is no negotiator";
    } else {
        reason = "the schedd's machine is not known";
    }

    // A startd that reported to the new negotiator before these steps were
    // held again left its machine off the server path until its next
    // update: it is counted again now.
    for (RefHolder<cmMachine> &m : running_on) {
        recount_reported_starters(*m);
        m.release();
    }
    running_on.clear();

    if (admitted) {
        RefHolder<MzCluster> cl =
            RefHolder<MzCluster>::adopt(local_cluster(), "SendAllJobsCommand");
        if (cl && cl->isScaleAcrossMain()) {
            ContextList<MzMCluster> active;
            std::vector<string> names;
            cl->getActiveScaleAcrossClusters(active, &names);
            Vector<string> list(0, 5);
            for (const string &n : names) list.insert(n);
            // Queued only if there is an active cluster to name and this order sits on a queue.
            // The order goes to the same schedd, which is not null here because admission requires
            // it.
            if (list.size() > 0 && queue() != nullptr) {
                RefHolder<RefetchJobsOutboundTx> refetch(new RefetchJobsOutboundTx(list), sig);
                queue()->enQueue(refetch.get(), schedd);
            }
        }
    }

    // Taken in by this cluster's own request to a main cluster's schedd:
    // the maps of its copies go back as after a JobNew.
    if (admitted && code == REMOTE_SEND_ALL_JOBS) {
        RefHolder<MzCluster> cl =
            RefHolder<MzCluster>::adopt(local_cluster(), "SendAllJobsCommand");
        if (cl && cl->isScaleAcrossLocal())
            for (int i = 0; i < jobs.size(); i++) returnJobMaps(jobs[i], sig);
    }

    // The references the read gave: an admitted job is held by the job tree
    // now; any other is let go.
    for (int i = 0; i < jobs.size(); i++) {
        if (!admitted)
            dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because %s\n",
                     jobs[i]->id().data(), reason);
        jobs[i]->rel_ref(sig);
    }
    // Emptied after the releases, so that the ReadJobs destructor does not drop each reference a
    // second time.
    jobs.clear();
    if (negotiator) negotiator->tapNegotiatorThread();
}

// Cancels without a log line if the negotiator or the schedd's machine is missing. If the schedd
// is up, its steps are marked unverified again before the new attempt.
int SendAllJobsCommand::reInit(int retryCount) {
    static const char *who = "SendAllJobsCommand::reInit";
    _retry_count = retryCount;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    cmMachine *schedd = ScheddOrderRetry::destination(this);
    if (negotiator == nullptr || schedd == nullptr) return 0;
    int answer = 0;
    // Same order as in do_command, control before queues; reversing it in one place could deadlock
    // the two against each other.
    ControlHold control;
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           who);
    if (schedd->check_schedd()) {
        mark_steps_unverified(schedd);
        dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", schedd->name().data());
        answer = 1;
    } else {
        dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n",
                 schedd->name().data());
    }
    return answer;
}

// ------------------------------------------------------------ EnableNegotiatorQueue

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    // Adds no fields of its own: it closes the record and waits for the acknowledgement.
    const char *host = ScheddOrderRetry::peerHost(_stream);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n",
                 "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()", host);
        return;
    }
    int ack = -1;
    _result = ScheddOrderRetry::readAck(_stream, ack);
    if (!_result)
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n",
                 "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()", host);
}

// The count is stored but not compared with a limit here; what decides is whether the schedd is
// up. An unknown machine cancels the order and is logged with an empty name.
int EnableNegotiatorQueueOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    cmMachine *schedd = ScheddOrderRetry::destination(this);
    ControlHold control;
    if (schedd != nullptr && schedd->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n",
                 schedd->name().data());
        return 1;
    }
    dprintfx(D_ALWAYS,
             "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             schedd ? schedd->name().data() : "");
    return 0;
}

// ------------------------------------------------------------ SendJobMap

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob *job, datum *job_map,
                                                             datum *cred_map)
    : OutboundTransAction(MZ_CMD_SEND_JOB_MAP, MZ_SOCKET_STREAM),
      _job_map(job_map),
      _cred_map(cred_map) {
    setRetryLimit(RETRY_LIMIT);
    // The cluster name and job id are stored now, so do_command works from these members and does
    // not need the job itself.
    if (RefHolder<MzMCluster> mc =
            RefHolder<MzMCluster>::adopt(local_mcluster(), "SendJobMapOutboundTransaction"))
        _cluster_name = mc->name();
    if (job) _job_id = job->id();
}

// The maps stay until the order goes away, so a retry can send the same buffers again.
SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
    free_map(_cred_map);
    free_map(_job_map);
}

void SendJobMapOutboundTransaction::do_command() {
    static const char *sig = "virtual void SendJobMapOutboundTransaction::do_command()";
    const char *host = ScheddOrderRetry::peerHost(_stream);
    const char *id = _job_id.data();
    string cluster = _cluster_name;
    string job = _job_id;
    int has_job_map = _job_map ? 1 : 0;
    int has_cred_map = _cred_map ? 1 : 0;
    // Each link sends one field, and the first failure logs itself and skips the rest. A flag goes
    // ahead of each map to say whether a buffer follows: with a job map but no credential map the
    // record is name, id, 1, buffer, 0. An absent map short-circuits its own link, and the chain
    // goes on to the next field.
    if (!(_result = _result && _stream->route(cluster))) {
        dprintfx(D_ALWAYS,
                 "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", sig,
                 _cluster_name.data(), host, id);
    } else if (!(_result = _stream->route(job))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id to Schedd on %s for job %s.\n", sig,
                 host, id);
    } else if (!(_result = _stream->route(has_job_map))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n",
                 sig, host, id);
    } else if (has_job_map && !(_result = _stream->route(*_job_map))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n",
                 sig, host, id);
    } else if (!(_result = _stream->route(has_cred_map))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n",
                 sig, host, id);
    } else if (has_cred_map && !(_result = _stream->route(*_cred_map))) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n",
                 sig, host, id);
    } else if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route to Schedd on %s for job %s.\n", sig, host, id);
    } else {
        int ack = -1;
        _result = ScheddOrderRetry::readAck(_stream, ack);
        if (!_result)
            dprintfx(D_ALWAYS, "%s: SA: Failed to receive ack from Schedd on %s for job %s.\n", sig,
                     host, id);
    }
}

// Ignores the count passed in and keeps its own, and unlike the other orders does not ask whether
// the schedd is up. With a limit of 3, the calls count 1, 2 and 3 and answer 1; the fourth reaches
// 4 and answers 0, so the order is sent four times in all.
int SendJobMapOutboundTransaction::reInit(int) {
    static const char *sig =
        "virtual OutboundTransAction::_reinit_rc SendJobMapOutboundTransaction::reInit(int)";
    cmMachine *m = ScheddOrderRetry::destination(this);
    const char *host = m ? m->name().data() : "";
    _retry_count++;
    if (_retry_count <= _retry_limit) {
        dprintfx(D_MUSTER,
                 "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will "
                 "retry. Retry count = %d.\n",
                 sig, host, _job_id.data(), _retry_count);
        return 1;
    }
    dprintfx(D_MUSTER,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, "
             "Giving up.\n",
             sig, host, _job_id.data(), _retry_count);
    return 0;
}
