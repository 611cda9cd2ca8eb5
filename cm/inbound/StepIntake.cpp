// Step intake from the schedds: reading the jobs a schedd sends (new jobs,
// next occurrences of recurring jobs, resends of all its jobs), taking them
// into the job tree, the global step tree and the step queues, and refusing
// the new steps the configured scheduler cannot run.
//
// A job is taken only from its own schedd. Whatever is wrong with one job
// of a list (an unknown or another schedd, a class that has no stanza, a
// step id that is held already) refuses that job alone, with a logged
// reason; the rest of the list is still taken in.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cm/inbound/StepIntake.h"

#include "cm/state/ClassRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/StepCountSupport.h"
#include "cm/outbound/JobNotRunCommand.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/RemoveDuplicateRemoteJobOutboundTransaction.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Node.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/runtime/SemaphoreHolder.h"

bool StepIntake::scheddIsUp(cmMachine *m) {
    if (m == nullptr) return false;
    // The schedd-up bit is set by the schedd's machine updates, which are
    // not built; a schedd whose machine is connected (its traffic marks it
    // so, and a machine taken down is cleared) counts as up too.
    return (m->state_flags & (cmMachine::SCHEDD_UP | cmMachine::CONNECTED)) != 0;
}

namespace {

const char *const RECEIVE_SIG = "cm::receive_steps";

// A schedd's list holds jobs and ends with an integer: no object of another
// type is made from what arrives (one made only to be refused could leave
// traces behind: a machine takes a slot of the negotiator's machine table
// for good). Plain values are read and refused below.
bool job_list_type(int type) { return type == MZ_Job || Element::is_plain_type(type); }
Element *accept_object(Element *e) { return e; }

std::vector<cmStep *> steps_of(Job *job) {
    std::vector<cmStep *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
        out.push_back(dynamic_cast<cmStep *>(s));
    return out;
}

// Why a job cannot be what its schedd says it is, or empty: every step
// must be a negotiator step of this job (its id is the job's id and its
// number), and no two steps may share a number.
string malformed_job(cmJob *job) {
    std::set<int> numbers;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        if (dynamic_cast<cmStep *>(s) == nullptr || s->_job != job)
            return string("a step does not belong to it");
        if (!numbers.insert(s->number).second)
            return string("its step ") + s->id() + " appears twice";
    }
    return string();
}

// The ".<number>" pieces of the ids of a job just read and of its steps,
// made while the job is the intake's alone: the trees compare these ids
// over and over from here on.
void make_number_texts(cmJob *job) {
    job->number_text.make(job->number);
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
        if (cmStep *c = dynamic_cast<cmStep *>(s)) c->number_text.make(job->number, c->number);
}

// Frees a job nobody holds yet.
void discard_job(cmJob *job) { Element::discard(job); }

// One job of a list not taken in: the reference on its schedd's machine
// (when the caller still holds one) and the job are let go, and the list
// of the jobs sent notes that none was taken.
void refuse_job(cmJob *job, Machine *schedd, std::vector<cmJob *> *sent) {
    if (schedd != nullptr) schedd->rel_ref(RECEIVE_SIG);
    discard_job(job);
    if (sent) sent->push_back(nullptr);
}

// A scale-across step of a job the main cluster distributed: the routed
// flags word's mark (0x2000), or the flag byte beside it that is set once
// the step is taken in.
bool distributed_step(cmStep *s) {
    return s != nullptr && s->isScaleAcross() &&
           ((s->stepVars().flags & 0x2000) != 0 || s->isDistributed());
}

// A job whose first step is a scale-across step the main cluster
// distributed here, on a local cluster of scale-across scheduling.
bool distributed_by_main(NegotiatorContext &negotiator, cmJob *job) {
    UiLink<Step> *cur = nullptr;
    if (!job || !distributed_step(dynamic_cast<cmStep *>(job->getFirstStep(cur)))) return false;
    RefHolder<MzCluster> here = RefHolder<MzCluster>::adopt(
        negotiator.cm_config ? negotiator.cm_config->this_cluster() : nullptr, RECEIVE_SIG);
    return here && here->isScaleAcrossLocal();
}

}  // namespace

// ------------------------------------------------------------ reading jobs

int StepIntake::receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code,
                              std::vector<cmJob *> *sent) {
    stream.decode();
    Machine *sender = stream.peerMachine();
    // The list grows by its increment (a few jobs): room for twice what it
    // holds is made ahead, or a resend of thousands of jobs would copy and
    // clear the whole list every few jobs.
    int room = 0;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(stream, e, job_list_type, accept_object)) {
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e != nullptr && e->type() == MZ_IntegerElement) {
            e->deallocate();
            return 1;
        }
        cmJob *job = dynamic_cast<cmJob *>(e);
        if (job == nullptr) {
            dprintfx(
                D_ALWAYS,
                "Encountered unrecognized element type attempting to receive Job from schedd\n");
            if (e != nullptr) Element::discard(e);
            return 0;
        }
        _context.cycle_wanted = 1;
        make_number_texts(job);
        string jobid = job->id();
        if (code == MZ_CMD_REMOTE_SEND_ALL_JOBS && !_host.receiveJobMaps(stream, job)) {
            discard_job(job);
            return 0;
        }

        // Its schedd: a machine of the cluster, and the one that sent it;
        // or, for a copy the main cluster of scale-across scheduling
        // distributed here, the main's schedd, the copy coming from the
        // schedd of this cluster that took it in.
        const bool distributed = distributed_by_main(_context, job);
        Machine *m = distributed ? InboundScheddTransAction::mainScheddMachine(job->schedd_host)
                                 : Machine::get_machine(job->schedd_host.data());
        if (m == nullptr) {
            dprintfx(D_ALWAYS,
                     "Job %s discarded because get_machine returned NULL for the job's schedd "
                     "host, %s.\n",
                     jobid.data(), job->schedd_host.data());
            refuse_job(job, nullptr, sent);
            continue;
        }
        const bool from_its_schedd = sender != nullptr && sender->name() == m->name();
        if (distributed && !from_its_schedd &&
            (sender == nullptr || !_context.machineIsConfigured(sender->name()))) {
            dprintfx(D_ALWAYS,
                     "Job %s refused: a copy distributed by the main cluster comes from its "
                     "schedd on %s or from a schedd of this cluster, not from %s.\n",
                     jobid.data(), job->schedd_host.data(),
                     sender ? sender->name().data() : "an unknown machine");
            refuse_job(job, m, sent);
            continue;
        }
        if (!distributed && !from_its_schedd) {
            dprintfx(D_ALWAYS, "Job %s refused: it names the schedd on %s but came from %s.\n",
                     jobid.data(), job->schedd_host.data(),
                     sender ? sender->name().data() : "an unknown machine");
            refuse_job(job, m, sent);
            continue;
        }
        string malformed = malformed_job(job);
        if (!malformed.empty()) {
            dprintfx(D_ALWAYS, "Job %s refused: %s.\n", jobid.data(), malformed.data());
            refuse_job(job, m, sent);
            continue;
        }

        dprintfx(D_PERF, "@@@ JobNew jobid %s\n", jobid.data());
        if (dprintf_flag_is_set(D_JOB | D_FULLDEBUG)) {
            dprintfx(D_JOB | D_FULLDEBUG, "Received Job %s from schedd, step count is %d \n",
                     jobid.data(), job->stepCount());
            for (cmStep *s : steps_of(job))
                if (s->flags != 0)
                    dprintfx(D_JOB | D_FULLDEBUG, "Step %s has _flags of %x \n", s->id().data(),
                             s->flags);
        }
        if (code == MZ_CMD_RECURRING_JOB_ARRIVED) job->marks |= cmJob::MARK_RECURRING;

        dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
        PlainHold jobpath(_context.jobpath.lock, PlainHold::WRITE);
        dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
        RefHolder<cmJob> held =
            RefHolder<cmJob>::adopt(_context.jobpath.do_find(&jobid), RECEIVE_SIG);
        bool refused = false;
        if (!held) {
            dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", jobid.data());
            job->marks &= ~cmJob::MARK_DUPLICATE;
            if (_context.schedulerType() == Scheduler::BACKFILL) {
                // Fast-path steps (scale-across and data-staging steps are
                // left out).
                std::vector<std::pair<cmStep *, ClassRec *>> classes;
                SemaphoreHolder classpath(_context.classpath.lock, SemaphoreHolder::WRITE,
                                          "classpath", RECEIVE_SIG);
                for (cmStep *s : steps_of(job)) {
                    ClassRec *c = _context.do_get_class(s->stepVars().step_class.data());
                    if (c == nullptr) {
                        dprintfx(D_ALWAYS, "Step %s class not found.\n", s->id().data());
                        refused = true;
                        break;
                    }
                    classes.push_back({s, c});
                }
                classpath.release();
                if (!refused) {
                    for (auto &sc : classes) {
                        if (!sc.second->fastpath || sc.first->isScaleAcross() ||
                            DstgSchedHelper::isDstgStep(sc.first))
                            continue;
                        dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n",
                                 sc.first->id().data(), sc.second->name);
                        sc.first->in_fastpath_class = 1;
                        _context.fastpath_step_arrived = true;
                    }
                }
            }
            dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
            jobpath.release();
        } else {
            ClusterInfo *info = job->clusterInfo();
            if (info != nullptr && info->isRemote() && job->queue_date != held->queue_date) {
                dprintfx(D_ALWAYS,
                         "Duplicate job %s is a remote job that is not the same as the job "
                         "currently on the queue. It "
                         "will be discarded\n",
                         jobid.data());
                // The new copy is cancelled at the schedd that sent it; the
                // job is left unmarked, and the intake drops it because its
                // id is taken.
                jobpath.release();
                if (cmMachine *cm_m = dynamic_cast<cmMachine *>(m))
                    cm_m->queueSchedd(new RemoveDuplicateRemoteJobOutboundTransaction(jobid));
            } else {
                jobpath.release();
                if (code != MZ_CMD_RECURRING_JOB_ARRIVED) {
                    dprintfx(D_FULLDEBUG, "Job %s already in jobpath Btree\n", jobid.data());
                    job->marks |= cmJob::MARK_DUPLICATE;
                }
            }
            held.release();
        }
        m->rel_ref(RECEIVE_SIG);
        if (refused) {
            dprintfx(D_ALWAYS,
                     "Job %s refused: a class of its steps is not known to the negotiator.\n",
                     jobid.data());
            refuse_job(job, nullptr, sent);
            continue;
        }
        // A credential held already is shared rather than kept again.
        credentials.shareInto(*job);
        // So are the settings of its steps that read as held ones.
        step_vars.shareInto(*job);
        job->get_ref(RECEIVE_SIG);
        if (jobs->size() >= room) {
            const int held = jobs->size();
            room = 2 * held + 64;
            // Grows the storage to the room, then puts the count back.
            if (jobs->resize(room) >= 0) jobs->resize(held);
        }
        jobs->insert(job);
        if (sent) sent->push_back(job);
    }
}

// ------------------------------------------------------------ taking jobs in

namespace {

const char *const PROCESS_SIG = "void cm::process_received_steps(Vector<cmJob*>*)";

// The held step of that id with a reference, or null (read hold of
// global_steppath with the traces given).
cmStep *find_step(NegotiatorContext *c, const string &id, const char *req, const char *acq,
                  const char *rel) {
    BT_Path::List list(0, 5);
    if (req) dprintfx(D_LOCKING, "%s", req);
    PlainHold path(c->global_steppath.lock, PlainHold::READ);
    if (acq) dprintfx(D_LOCKING, "%s", acq);
    cmStep *s = c->global_steppath.do_find(list, &id);
    if (rel) dprintfx(D_LOCKING, "%s", rel);
    path.release();
    return s;
}

void change_state(cmStep *s, int st) {
    if (s->state_code != st) s->changeState(st);
}

// Ends every step of the previous occurrence of a recurring job.
void terminate_previous(NegotiatorContext *c, cmJob *held) {
    static const char *sig = "void cm::process_received_steps(Vector<cmJob*>*)";
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", held->id().data());
    std::vector<string> ids;
    for (cmStep *s : steps_of(held))
        if (s) ids.push_back(s->id());
    for (const string &id : ids) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
        RefHolder<cmStep> s =
            RefHolder<cmStep>::adopt(find_step(c, id, nullptr, nullptr, nullptr), sig);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
        if (!s) {
            dprintfx(D_ALWAYS,
                     "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.data());
            continue;
        }
        ContextHold locked(s.get(), ContextHold::WRITE);
        c->dequeue_step(s.get());
        change_state(s.get(), Step::TERMINATED);
        c->enqueue_step(s.get());
    }
}

// Tells the schedd of a step the negotiator did not take in why.
void refuse_step_at_schedd(cmJob *job, cmStep *s) {
    string text;
    s->getMessages(text);
    RefHolder<Machine> m =
        RefHolder<Machine>::adopt(Machine::get_machine(job->schedd_host.data()), PROCESS_SIG);
    cmMachine *cmm = dynamic_cast<cmMachine *>(m.get());
    if (cmm != nullptr) {
        cmm->queueSchedd(new JobNotRunCommand(s->id(), text));
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for step %s that was not taken in.\n",
                 cmm->name().data(), s->id().data());
    }
}

}  // namespace

void StepIntake::process_received_steps(Vector<cmJob *> *jobs) {
    if (jobs == nullptr) return;
    for (int j = 0; j < jobs->size(); j++) {
        cmJob *job = (*jobs)[j];
        if (job == nullptr) continue;
        string jobid = job->id();
        std::vector<cmStep *> all = steps_of(job);

        // 1. Its schedd must still be up.
        cmStep *first = all.empty() ? nullptr : all[0];
        if (!distributed_step(first)) {
            RefHolder<Machine> m = RefHolder<Machine>::adopt(
                Machine::get_machine(job->schedd_host.data()), PROCESS_SIG);
            cmMachine *cmm = dynamic_cast<cmMachine *>(m.get());
            bool up = false;
            if (cmm != nullptr) {
                TracedMachineHold machine(cmm, PROCESS_SIG);
                up = scheddIsUp(cmm);
            }
            if (!up) {
                dprintfx(D_ALWAYS,
                         "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n",
                         PROCESS_SIG, job->schedd_host.data(), jobid.data());
                continue;
            }
        }

        // 2. The steps in step-id order (compared as text).
        std::vector<cmStep *> steps;
        for (cmStep *s : all)
            if (s) steps.push_back(s);
        if (!steps.empty()) qsort(steps.data(), steps.size(), sizeof(cmStep *), step_compare_qsort);
        for (cmStep *s : steps) s->get_ref(PROCESS_SIG);
        auto release_steps = [&] {
            for (cmStep *s : steps) s->rel_ref(PROCESS_SIG);
            steps.clear();
        };

        // 3. The next occurrence of a recurring job ends the previous one
        // once that one has no active step left.
        RefHolder<cmJob> held = RefHolder<cmJob>::adopt(_context.jobpath.find(&jobid), PROCESS_SIG);
        if ((job->marks & cmJob::MARK_RECURRING) && held) {
            if (_context.inactive_queue.dequeue(held.get())) {
                terminate_previous(&_context, held.get());
            } else {
                job->marks |= cmJob::MARK_DUPLICATE;
            }
        }
        held.release();

        if (!(job->marks & cmJob::MARK_DUPLICATE)) {
            // 4. A new job. A step that holds machines at its schedd but
            // whose record names none is not guessed to have none: the job
            // waits for the schedd's next copy.
            string incomplete;
            for (cmStep *s : steps)
                if (incomplete.empty() && !_context.record_names_machines(s)) incomplete = s->id();
            if (!incomplete.empty()) {
                dprintfx(D_ALWAYS,
                         "Job %s is not taken in yet: the record of its step %s names no "
                         "machines.\n",
                         jobid.data(), incomplete.data());
                RefHolder<Machine> sm = RefHolder<Machine>::adopt(
                    Machine::find_machine(job->schedd_host.data()), PROCESS_SIG);
                _context.note_incomplete_record(dynamic_cast<cmMachine *>(sm.get()), incomplete);
                sm.release();
                release_steps();
                continue;
            }
            // A step id the negotiator holds already (its job is not held)
            // refuses the job.
            string taken;
            for (cmStep *s : steps) {
                string sid = s->id();
                RefHolder<cmStep> h = RefHolder<cmStep>::adopt(
                    find_step(&_context, sid, nullptr, nullptr, nullptr), PROCESS_SIG);
                if (h) {
                    h.release();
                    taken = sid;
                    break;
                }
            }
            if (!taken.empty()) {
                dprintfx(D_ALWAYS,
                         "Job %s refused: its step %s is already in the step queue, but its job is "
                         "not.\n",
                         jobid.data(), taken.data());
                release_steps();
                continue;
            }
            if (!_context.jobpath.enqueue(job, &jobid)) {
                dprintfx(D_ALWAYS,
                         "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate "
                         "job ignored.\n",
                         jobid.data());
                dprintfx(
                    D_ALWAYS,
                    "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                    jobid.data());
                release_steps();
                continue;
            }
            dprintfx(D_JOB, "Job %s added to jobpath.\n", jobid.data());
            UiList<string> ids;
            int taken_in = 0;
            for (cmStep *s : steps) {
                string sid = s->id();
                // A step refused at initialisation (no user, group or class
                // stanza) does not enter the trees; its schedd is told why.
                if (!s->initialize()) {
                    refuse_step_at_schedd(job, s);
                    continue;
                }
                int in;
                {
                    SemaphoreHolder path(_context.global_steppath.lock, SemaphoreHolder::WRITE,
                                         "global_steppath", PROCESS_SIG);
                    in = _context.global_steppath.do_enqueue(s, &sid);
                }
                if (!in) {
                    dprintfx(D_ALWAYS,
                             "Step %s already in step queue, but its job object is not found.\n",
                             sid.data());
                    continue;
                }
                dprintfx(D_JOB, "Step %s added to global_steppath.\n", sid.data());
                s->recordJobKey();
                {
                    ContextHold locked(s, ContextHold::WRITE);
                    _context.take_reported_machines(s, s);
                }
                _context.add_step_queue(s);
                _host.processNewScaleAcrossStep(s);
                _context.cycle_wanted = 1;
                ids.insert_last(new string(sid));
                taken_in++;
            }
            if (taken_in == 0) {
                // None of its steps is held: the job is not kept either.
                dprintfx(
                    D_ALWAYS,
                    "Job %s has no step the negotiator can take in; it is removed from jobpath.\n",
                    jobid.data());
                _context.jobpath.dequeue(&jobid);
            }
            check_new_steps(&ids);
            while (string *p = ids.delete_first()) delete p;
            release_steps();
            continue;
        }

        // 5. A job held already: the held steps are brought up to date and
        // the copy is dropped.
        for (cmStep *s : steps) {
            string sid = s->id();
            RefHolder<cmStep> h = RefHolder<cmStep>::adopt(
                find_step(
                    &_context, sid,
                    " LOCK: Requested read lock for global_steppath in cm::process_received_steps "
                    "(duplicate) \n",
                    " LOCK: Acquired read lock for global_steppath in cm::process_received_steps "
                    "(duplicate)\n",
                    " LOCK: Released read lock for global_steppath in cm::process_received_steps "
                    "(duplicate) \n\n"),
                PROCESS_SIG);
            if (!h) continue;
            _context.update_step_queue(h.get(), s);
            _host.processDuplicateScaleAcrossStep(h.get(), s);
        }
        dprintfx(D_ALWAYS,
                 " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                 jobid.data());
        release_steps();
    }
}

// ------------------------------------------------------------ scheduler checks

namespace {

struct StepCheck {
    int applies;  // -1 every scheduler, else the scheduler type it applies to
    bool (*fails)(cmStep *);
    const char *reason;
    int number;
    const char *text;
};

int first_node_entry_multiple_tasks(cmStep *s) {
    UiLink<Node> *cur = nullptr;
    Node *n = s->nodes._list.next(cur);
    if (n == nullptr) return 0;
    UiLink<Task> *tc = nullptr;
    for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
        if (t->parallel_type != Task::MASTER && t->num_tasks > 1) return 1;
    return 0;
}

AdapterReq *only_adapter(cmStep *s) {
    if (s->adapters._list.count() != 1) return nullptr;
    UiLink<AdapterReq> *cur = nullptr;
    return s->adapters._list.next(cur);
}

const StepCheck step_checks[] = {
    {-1, [](cmStep *s) { return s->_run_mach == nullptr; },
     "Cannot allocate storage for array of machines.\n", 1,
     "%1$s: 2544-850 Cannot allocate storage for array of machines.\n"},
    {Scheduler::BACKFILL,
     [](cmStep *s) { return s->stepVars().wall_clock_limit._hard == MzLimit::UNSET; },
     "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
     "%1$s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n"},
    {Scheduler::HOLD_AND_DEFER, [](cmStep *s) { return s->nodes._list.count() > 1; },
     "The default scheduler does not support multiple tasks per node.\n", 3,
     "%1$s: 2544-852 The default scheduler does not support multiple tasks per node.\n"},
    {Scheduler::HOLD_AND_DEFER, [](cmStep *s) { return first_node_entry_multiple_tasks(s) != 0; },
     "The default scheduler does not support multiple tasks per node.\n", 3,
     "%1$s: 2544-852 The default scheduler does not support multiple tasks per node.\n"},
    {Scheduler::HOLD_AND_DEFER, [](cmStep *s) { return s->adapters._list.count() > 1; },
     "The default scheduler does not support multiple adapter requirements.\n", 4,
     "%1$s: 2544-853 The default scheduler does not support multiple adapter requirements.\n"},
    {Scheduler::HOLD_AND_DEFER, [](cmStep *s) { return !s->task_geometry.empty(); },
     "The default scheduler does not support task geometry function.\n", 21,
     "%1$s: 2544-871 The default scheduler does not support task geometry function.\n"},
    {Scheduler::HOLD_AND_DEFER,
     [](cmStep *s) { return s->job() != nullptr && s->job()->job_type == Job::INTERACTIVE; },
     "The default scheduler does not support interactive jobsteps.\n", 5,
     "%1$s: 2544-854 The default scheduler does not support interactive jobsteps.\n"},
    {Scheduler::HOLD_AND_DEFER, [](cmStep *s) { return s->stepVars().blocking_type != 0; },
     "The default scheduler does not support the blocking function.\n", 22,
     "%1$s: 2544-872 The default scheduler does not support the blocking function.\n"},
    {Scheduler::HOLD_AND_DEFER,
     [](cmStep *s) {
         AdapterReq *a = only_adapter(s);
         return a != nullptr && a->subsystem == AdapterReq::US && a->instances > 1;
     },
     "The default scheduler does not support adapter requests for more than one instance.\n", 28,
     "%1$s: 2544-878 The default scheduler does not support adapter requests for more than one "
     "instance.\n"},
    {Scheduler::HOLD_AND_DEFER,
     [](cmStep *s) { return (s->stepVars().flags & StepVars::FLAG_RESTART_ON_SAME_NODES) != 0; },
     "The default scheduler does not support the restart on same node option.\n", 26,
     "%1$s: 2544-876 The default scheduler does not support the restart on same node option.\n"},
};

bool check_applies(int applies, int type) {
    if (applies < 0) return true;
    if (applies == Scheduler::HOLD_AND_DEFER)
        return type != Scheduler::BACKFILL && type != Scheduler::API;
    return applies == type;
}

}  // namespace

void StepIntake::check_new_steps(UiList<string> *ids) {
    static const char *sig = "void cm::check_new_steps(UiList<string>*)";
    int type = _context.schedulerType();
    if (type == Scheduler::API || ids == nullptr) return;
    BT_Path::List list(0, 5);
    dprintfx(D_LOCKING, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
    PlainHold path(_context.global_steppath.lock, PlainHold::READ);
    dprintfx(D_LOCKING, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
    UiLink<string> *cur = nullptr;
    for (string *id = ids->next(cur); id != nullptr; id = ids->next(cur)) {
        cmStep *s = _context.global_steppath.do_find(list, id);
        if (s == nullptr) continue;
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(s, sig);
        if (s->state_code != Step::IDLE && s->state_code != Step::HOLD) continue;
        dprintfx(D_FULLDEBUG,
                 "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 id->data());
        s->clearMessages();
        string reasons, catalog;
        int errors = 0;
        for (const StepCheck &c : step_checks) {
            if (!check_applies(c.applies, type) || !c.fails(s)) continue;
            errors++;
            reasons += c.reason;
            string one;
            dprintfToBuf(one, D_NLS | D_NOHEADER, 30, c.number, c.text, dprintf_command());
            catalog += one;
        }
        if (errors == 0) {
            if (s->flags & Step::FLAG_IMMEDIATE) {
                bool present = false;
                for (int i = 0; i < _context.immediate_steps.size(); i++)
                    if (_context.immediate_steps[i] == s) present = true;
                if (!present) {
                    _context.immediate_steps.insert(s);
                    dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", id->data());
                }
            }
        } else {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     id->data(), reasons.data());
            s->messages(catalog);
            _context.send_job_not_run(s);
            dprintfx(
                D_ALWAYS,
                "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                s->_schedd_machine ? s->_schedd_machine->name().data() : "", id->data());
            ContextHold locked(s, ContextHold::WRITE);
            _context.dequeue_step(s);
            change_state(s, Step::NOTRUN);
            _context.enqueue_step(s);
        }
    }
    dprintfx(D_LOCKING,
             " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
    path.release();
}
