/*
 * Answers job queries in the negotiator: do_command decodes a request, picks one of four ways to
 * select steps, and sends their jobs followed by an ending integer. Selection copies steps out of
 * global_steppath with a reference on each, so filtering and sending run without the tree's lock.
 * The steps' jobs are held as well, and must outlast the step references. Outside the
 * send-everything path, route_joblist records the selected step ids and enableRoute reads them, so
 * a job goes out with its selected steps only. The stream is switched to encoding before anything
 * is sent, and each reply do_command makes closes through send_ending_integer.
 */
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/UserCommand.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/TopDog.h"

#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cm/backfill/BackfillContext.h"
#include "coremz/model/Credential.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Reservation.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// The name stays empty for a stream that is not authenticated, and requesterIsAdministrator then
// answers 0 whatever the admin list holds.
UserCommand::UserCommand(MzStream &stream, Machine *peer)
    : MzUserCommand(stream, peer),
      _user_name(stream.isAuthenticated() ? stream.userName() : string()) {}

namespace {

// What the scan callback in snapshot_steps needs, passed through its void pointer because a lambda
// without captures can reach nothing else. A null jobs means that the caller wants no job
// references.
struct StepSnapshot {
    std::vector<cmStep *> steps;
    std::vector<RefHolder<Job>> *jobs;
    const char *caller;
};

// Every step of global_steppath in id order, each with a reference, copied
// under the tree's read lock; with jobs, a reference on each step's job too,
// taken there while the step keeps its job in the negotiator. A step's
// reference given back reads its job, which its last holder clears as it
// goes: the steps are released while their jobs are held.
std::vector<cmStep *> snapshot_steps(BackfillContext &negotiator, const char *caller,
                                     std::vector<RefHolder<Job>> *jobs = nullptr) {
    StepSnapshot out{{}, jobs, caller};
    BT_Path::List list(0, 5);
    {
        // The inner block ends this hold before the snapshot is returned, so callers can check
        // steps and send without keeping the tree locked.
        SemaphoreHolder hold(negotiator.global_steppath.lock, SemaphoreHolder::READ,
                             "global_steppath", caller);
        negotiator.global_steppath.do_scan(
            list,
            [](cmStep *step, void *snapshot, void *) {
                StepSnapshot *to = static_cast<StepSnapshot *>(snapshot);
                // The reference is taken while the tree is still locked; after that the step may
                // leave the tree and the copied pointer stays good. The caller owes one release
                // for each entry.
                step->get_ref(to->caller);
                to->steps.push_back(step);
                // One entry per step, not per job: a job with three steps in the tree is added
                // three times, and send_all_jobs drops the repeats.
                if (to->jobs != nullptr && step->job() != nullptr)
                    to->jobs->emplace_back(step->job(), to->caller);
            },
            &out, nullptr);
    }
    // A member of a local struct is not moved by a plain return, so the move is spelled out to
    // avoid copying the vector.
    return std::move(out.steps);
}

// The distinct jobs of the steps, in the steps' order, each with a
// reference, of the steps still in global_steppath. A step reaches its job
// through a plain pointer, and the job goes (with the steps it holds) once
// its last step has left the negotiator: so the references are taken under
// the tree's read lock, while a step found there keeps its job in the
// negotiator. The references keep each job whole until it is sent.
std::vector<RefHolder<Job>> hold_jobs(BackfillContext &negotiator,
                                      const std::vector<cmStep *> &steps, const char *caller) {
    std::vector<RefHolder<Job>> jobs;
    std::unordered_set<Job *> seen;
    BT_Path::List list(0, 5);
    MZ_READ_HOLD(hold, negotiator.global_steppath.lock, "global_steppath");
    for (cmStep *step : steps) {
        if (step == nullptr) continue;
        // The look-up takes the address of the id, so it is kept in a local for the length of the
        // call.
        string id = step->id();
        RefHolder<cmStep> found =
            RefHolder<cmStep>::adopt(negotiator.global_steppath.do_find(list, &id), nullptr);
        if (!found) continue;
        // The same id is not enough: if another step now stands in the tree under it, this step
        // has left, its job pointer is not to be followed, and no job is added for it.
        Job *job = found.get() == step ? step->job() : nullptr;
        // The reference of the look-up is given back while the tree is still locked, before the
        // job is added.
        found.release();
        // The set lets only the first sight of a job through: steps 7.0, 7.1 and 9.0 give the jobs
        // 7 and 9, in that order.
        if (job != nullptr && seen.insert(job).second) jobs.emplace_back(job, caller);
    }
    return jobs;
}

// For selections kept in a Vector. Null entries are copied too, since the other form skips them.
std::vector<RefHolder<Job>> hold_jobs(BackfillContext &negotiator, const Vector<cmStep *> &steps,
                                      const char *caller) {
    std::vector<cmStep *> list;
    for (int i = 0; i < steps.size(); i++) list.push_back(steps[i]);
    return hold_jobs(negotiator, list, caller);
}

// Null when there is no job or no credential; callers must test for that before comparing. The
// name belongs to the job's credential, so use it only while the job is there.
const char *owner_of(Job *job) {
    if (job == nullptr || job->credential() == nullptr) return nullptr;
    return job->credential()->user_name.data();
}

// Whole names only, with no short forms of host names; names_host is the looser match. An empty
// list holds nothing, so a filter with an empty list passes no step by it.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); i++)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// Answers 0 whenever something needed is absent: a name, an authenticated stream, a configuration
// or a cluster record. The result goes to the requester as the ending integer.
int UserCommand::requesterIsAdministrator() const {
    if (_user_name.empty() || _stream == nullptr || !_stream->isAuthenticated()) return 0;
    BackfillContext *negotiator = BackfillContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    // The negotiator's own configuration comes first; the process-wide one serves when there is no
    // negotiator or it has none.
    if (config == nullptr) config = MzNetProcess::theConfig;
    if (config == nullptr) return 0;
    // The cluster record is adopted, so the reference that came with it is given back on return,
    // after the admin list has been read.
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(
        config->this_cluster(), "int UserCommand::requesterIsAdministrator() const");
    if (!cluster) return 0;
    return listed(cluster->admin_list, _user_name) ? 1 : 0;
}

void UserCommand::scan_userlist(Vector<cmStep *> *result) {
    static const char *sig = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    if (userlist.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    BackfillContext *negotiator = BackfillContext::the();
    if (negotiator == nullptr) return;
    for (cmStep *step : snapshot_steps(*negotiator, sig)) {
        // Takes over the snapshot's reference and gives it back at the end of the turn, whether or
        // not the step was selected.
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(step, sig);
        const char *owner = owner_of(step->job());
        for (int i = 0; owner != nullptr && i < userlist.size(); i++) {
            if (userlist[i] != owner) continue;
            if (check_step(step) == 0) continue;
            // The result needs a reference of its own for each entry, because release_refs later
            // gives back one per entry.
            step->get_ref(sig);
            result->insert(step);
        }
    }
}

void UserCommand::scan_hostlist(Vector<cmStep *> *result) {
    static const char *sig = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    if (hostlist.size() == 0 || hostlist[0].empty()) {
        dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    BackfillContext *negotiator = BackfillContext::the();
    if (negotiator == nullptr) return;
    // The first empty name ends the list, so names behind it are not looked at. A name with no
    // known machine is passed over without ending the scan.
    for (int i = 0; i < hostlist.size() && !hostlist[i].empty(); i++) {
        RefHolder<Machine> m =
            RefHolder<Machine>::adopt(Machine::find_machine(hostlist[i].data()), sig);
        if (!m) continue;
        cmMachine *schedd = dynamic_cast<cmMachine *>(m.get());
        if (schedd != nullptr) negotiator->scan_steps(result, schedd, this);
    }
}

void UserCommand::scan_cmdjoblist(Vector<cmStep *> *result) {
    if (joblist.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    BackfillContext *negotiator = BackfillContext::the();
    if (negotiator == nullptr) return;
    for (int i = 0; i < joblist.size(); i++) {
        // Cleared before each job and set by check_step, so it tells a job with no steps here from
        // one whose steps were looked at and not selected. Left uncleared, one job found would
        // hide the message for a later one that is missing.
        step_seen = 0;
        negotiator->scan_steps(result, &joblist[i], this);
        if (step_seen == 0) dprintfx(D_ALWAYS, "Job %s does not exist\n", joblist[i].data());
    }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep *> *result) {
    static const char *sig = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    if (steplist.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    BackfillContext *negotiator = BackfillContext::the();
    if (negotiator == nullptr) return;
    for (int i = 0; i < steplist.size(); i++) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath", sig);
        // Each step is looked up by itself, with the tree's lock held only inside find_r. A
        // missing step is logged and the rest of the list still goes on.
        RefHolder<cmStep> step =
            RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&steplist[i]), sig);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath", sig);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", steplist[i].data());
            continue;
        }
        if (check_step(step.get()) != 0)
            result->insert(step.detach());  // with the reference of the look-up
        else
            step.release();
    }
}

// Sends the distinct jobs of the selected steps; returns 0 as soon as one cannot be sent. The
// caller must have switched the stream to encoding, and keeps its step references until this
// returns.
int UserCommand::route_joblist(Vector<cmStep *> *steps) {
    static const char *sig = "int UserCommand::route_joblist(Vector<cmStep*>*)";
    std::vector<cmStep *> selected;
    for (int i = 0; steps != nullptr && i < steps->size(); i++) {
        cmStep *step = (*steps)[i];
        if (step == nullptr) continue;
        // Must be filled before any job is encoded. If a job has steps 7.0 and 7.1 and only 7.0
        // was selected, enableRoute says yes to 7.0 and no to 7.1.
        route_step_ids.insert(std::string(step->id().data()));
        selected.push_back(step);
    }
    BackfillContext *negotiator = BackfillContext::the();
    std::vector<RefHolder<Job>> jobs;
    // A job is sent only if one of its selected steps is still in the tree now; without a
    // negotiator no job is sent and the result is 1.
    if (negotiator != nullptr) jobs = hold_jobs(*negotiator, selected, sig);
    // Each job carries the fields the requester asked for.
    Vector<int> *wanted = specificationVector();
    // Declared before the scope that uses it, so it is destroyed after that scope ends.
    FieldFilter filter = wanted != nullptr ? FieldFilter(*wanted) : FieldFilter();
    FieldFilterScope filtered(*_stream, filter);
    for (const RefHolder<Job> &job : jobs) {
        _stream->setRouteFlag(QueryJobs::JOB_ROUTE_FLAG);
        int ok = Element::route_encode(*_stream, job.get());
        // Reset before the result is looked at, so neither the failure path nor the ending integer
        // runs with the job flag still set.
        _stream->setRouteFlag(0);
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            _result = 0;
            // The ids belong to this one reply and are cleared on both ways out; left behind, they
            // would let unselected steps into a later one.
            route_step_ids.clear();
            return 0;
        }
    }
    route_step_ids.clear();
    return 1;
}

// Expects a stream already switched to encoding. The end of record is tried even when the integer
// could not be sent, and either failure sets _result to 0.
void UserCommand::send_ending_integer() {
    if (_stream == nullptr) return;
    IntegerElement ending(requesterIsAdministrator());
    if (!Element::route_encode(*_stream, &ending)) {
        dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
        _result = 0;
    }
    if (!_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        _result = 0;
    }
}

// Gives back one reference per entry, so a step listed twice must have been taken twice. The
// pointers stay in the list but may no longer be followed; only its size is of use afterwards.
void UserCommand::release_refs(Vector<cmStep *> *steps) {
    static const char *sig = "void UserCommand::release_refs(Vector<cmStep*>*)";
    for (int i = 0; steps != nullptr && i < steps->size(); i++)
        if ((*steps)[i] != nullptr) (*steps)[i]->rel_ref(sig);
}

// ------------------------------------------------------------ job query

int QueryJobs::check_step(cmStep *step) {
    // Turns no step down: it returns 1 and serves to bring the step's reported data up to date
    // before sending. It takes the step's lock for writing, so callers must not hold that lock.
    static const char *sig = "virtual int QueryJobs::check_step(cmStep*)";
    // Set before the null test, so any call at all counts as a step seen by scan_cmdjoblist.
    step_seen = 1;
    if (step == nullptr) return 1;
    const string sid = step->id();
    if (!step->preempt_wait_list_valid) {
        JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
        // The collection's lock is taken before the step's; keep that order, since taking them the
        // other way round elsewhere could deadlock.
        SemaphoreHolder collection(c->lock, SemaphoreHolder::READ, "JobStartPreemptCollection",
                                   sig);
        SemaphoreHolder hold(step->stepLock(), SemaphoreHolder::WRITE, sid.data(), sig);
        if (c->buildPreemptWaitList(step) != 0) step->clearMessages();
    }
    if (_request.query_data & 0x1) {
        SemaphoreHolder hold(step->stepLock(), SemaphoreHolder::WRITE, sid.data(), sig);
        ClassRec *c = step->_class_rec;
        // A negative maxjobs means no limit. With maxjobs 2, two running steps give 1 and one
        // gives 0; with maxjobs 0 the reason is set even when nothing runs.
        step->class_limit_reason =
            c != nullptr && c->maxjobs >= 0 && c->steps_running.getReal() >= c->maxjobs ? 1 : 0;
    }
    return 1;
}

// Runs check_step over the job's steps and stops at the first one turned down. A null job, or one
// without steps, passes.
int QueryJobs::check_job(Job *job) {
    if (job == nullptr) return 1;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        cmStep *step = dynamic_cast<cmStep *>(s);
        if (step != nullptr && check_step(step) == 0) return 0;
    }
    return 1;
}

// Decides whether an element goes out with its job. Elements that are not steps pass; a step needs
// its id among those route_joblist recorded.
int QueryJobs::enableRoute(Element *e) {
    // send_all_jobs records no ids, so without this test every step of its jobs would be left out.
    if ((command_flags & QueryParms::ALL) != 0) return 1;
    if (e == nullptr || e->sub_type() != MZ_Step) return 1;
    Step *step = dynamic_cast<Step *>(e);
    return step != nullptr && route_step_ids.count(std::string(step->id().data())) != 0 ? 1 : 0;
}

// Replies with no jobs, just the ending integer, and returns _status as it stands.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    if (_stream != nullptr) {
        _stream->encode();
        send_ending_integer();
    }
    return _status;
}

// Unlike the other ways, this one encodes jobs directly, not through route_joblist. do_command has
// made sure that there is a negotiator.
void QueryJobs::send_all_jobs(bool schedd_form) {
    static const char *sig = "void QueryJobs::send_all_jobs(bool)";
    // The snapshot holds each step's job, taken while the step was in the
    // tree; the distinct jobs in the steps' order are what is sent.
    std::vector<RefHolder<Job>> held;
    std::vector<cmStep *> steps = snapshot_steps(*BackfillContext::the(), sig, &held);
    // The steps served only to reach their jobs. They are released here, while held still keeps
    // those jobs.
    for (cmStep *step : steps) step->rel_ref(sig);
    std::vector<RefHolder<Job>> jobs;
    jobs.reserve(held.size());
    std::unordered_set<Job *> seen;
    for (RefHolder<Job> &job : held)
        if (seen.insert(job.get()).second) jobs.push_back(std::move(job));
    // Drops the references of the repeated entries; each job to be sent keeps the one moved into
    // jobs.
    held.clear();
    _stream->encode();
    _stream->setRouteFlag(schedd_form ? SCHEDD_JOB_ROUTE_FLAG : JOB_ROUTE_FLAG);
    FieldFilter filter(_request.fields);
    FieldFilterScope filtered(*_stream, filter);
    for (const RefHolder<Job> &held : jobs) {
        Job *job = held.get();
        // Refreshes the job's steps just before they are encoded, so the reply carries their
        // current data.
        if (check_job(job) != 1) continue;
        dprintfx(D_FULLDEBUG, "mzq: send job %s\n", job->id().data());
        _status = Element::route_encode(*_stream, job);
        if (!_status) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            _result = 0;
            // Stops at the first failed job, but the route flag is still reset and the ending
            // integer still tried below.
            break;
        }
    }
    _stream->setRouteFlag(0);
    dprintfx(D_ALWAYS, "mzq: All steps sent\n");
    send_ending_integer();
}

void QueryJobs::send_top_dogs() {
    static const char *sig = "void QueryJobs::send_top_dogs()";
    BackfillContext *negotiator = BackfillContext::the();
    // The top dogs' steps are copied with references under the step tree's
    // lock; the reply goes out after it is released.
    std::vector<cmStep *> candidates;
    SemaphoreHolder tree(negotiator->global_steppath.lock, SemaphoreHolder::READ, "global_steppath",
                         sig);
    for (int i = 0; i < negotiator->top_dogs.size(); i++) {
        TopDog *td = negotiator->top_dogs[i];
        cmStep *step = td != nullptr ? td->step() : nullptr;
        if (step == nullptr) continue;
        // An ordinary top dog stands for itself alone. A coscheduled one brings in all coscheduled
        // steps of its job, found by the loop further down.
        if ((step->stepVars().flags & StepVars::FLAG_COSCHEDULE) == 0) {
            step->get_ref(sig);
            candidates.push_back(step);
            dprintfx(D_FULLDEBUG,
                     "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = "
                     "%d\n",
                     step->id().data(), static_cast<int>(td->getStartTime()),
                     static_cast<int>(td->consideredAt()), td->isTopDog());
            continue;
        }
        Job *job = step->job();
        UiLink<Step> *cur = nullptr;
        for (Step *s = job != nullptr ? job->getFirstStep(cur) : nullptr; s != nullptr;
             s = job->getNextStep(cur)) {
            cmStep *co = dynamic_cast<cmStep *>(s);
            if (co == nullptr || (co->stepVars().flags & StepVars::FLAG_COSCHEDULE) == 0) continue;
            co->get_ref(sig);
            // Two top dogs of one job add its coscheduled steps twice, with a reference each time;
            // hold_jobs still names the job once.
            candidates.push_back(co);
        }
    }
    // Released by hand because hold_jobs takes this same lock, and because checks and sending
    // should not keep the tree locked.
    tree.release();

    Vector<cmStep *> selection(0, 5);
    for (cmStep *step : candidates) {
        if (check_step(step) != 0)
            selection.insert(step);
        else
            step->rel_ref(sig);
    }
    // The jobs stay until their steps are given back.
    std::vector<RefHolder<Job>> held = hold_jobs(*negotiator, selection, sig);
    _stream->encode();
    route_joblist(&selection);
    send_ending_integer();
    // Comes before held goes out of scope, so each step is given back while its job is still
    // there.
    release_refs(&selection);
    dprintfx(D_FULLDEBUG, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", selection.size());
}

void QueryJobs::send_listed() {
    static const char *sig = "void QueryJobs::send_listed()";
    Vector<cmStep *> selection(0, 5);
    // Both lists may be given, and their selections add up. A step named by both is entered twice,
    // but its job is sent once.
    if (joblist.size() != 0) scan_cmdjoblist(&selection);
    if (steplist.size() != 0) scan_cmdsteplist(&selection);
    // The jobs stay until their steps are given back.
    std::vector<RefHolder<Job>> held = hold_jobs(*BackfillContext::the(), selection, sig);
    _stream->encode();
    route_joblist(&selection);
    send_ending_integer();
    release_refs(&selection);
}

namespace {

// A machine name names the host: the same, or the host is its leading
// labels (a name without its domain).
bool names_host(const string &machine, const string &host) {
    // Without this an empty host would compare equal over zero characters and match a machine name
    // beginning with a dot.
    if (host.empty()) return false;
    if (machine == host) return true;
    const char *m = machine.data();
    size_t n = static_cast<size_t>(host.length());
    // For the host node1, node1.cluster matches because a dot follows the five equal characters,
    // while node10 does not. Equality over n characters also means m[n] lies within the name or on
    // its terminator.
    return strncmp(m, host.data(), n) == 0 && m[n] == '.';
}

// The step runs (or is placed) on a listed host.
bool on_listed_host(cmStep *step, const Vector<string> &hosts) {
    const string sid = step->id();
    // The usages are read under the step's lock, held until the function returns, on a match as
    // well.
    MZ_READ_HOLD(hold, step->stepLock(), sid.data());
    for (const auto &node : step->_node_usages)
        for (const NodeMachineUsage &u : node)
            for (int i = 0; u.machine != nullptr && i < hosts.size(); i++)
                if (names_host(u.machine->name(), hosts[i])) return true;
    return false;
}

}  // namespace

// The filters named in the flags must all pass; a filter whose bit is not set is not tested, so
// with no bits set every step that has a job passes.
bool QueryJobs::passes_filters(cmStep *step, const QueryParms &request) {
    Job *job = step->job();
    if (job == nullptr) return false;
    // In the host test the schedd is compared first, by its exact name; the step's lock is taken
    // only when that fails.
    int f = request.flags;
    // A host: the steps its schedd holds, and the steps that run there.
    if ((f & QueryParms::BY_HOST) && !listed(hostlist, job->schedd_host) &&
        !on_listed_host(step, hostlist))
        return false;
    if (f & QueryParms::BY_USER) {
        // A step whose owner cannot be told fails a user filter.
        const char *owner = owner_of(job);
        if (owner == nullptr || !listed(userlist, string(owner))) return false;
    }
    if ((f & QueryParms::BY_CLASS) && !listed(classlist, step->stepVars().step_class)) return false;
    // A series' id also names the steps bound to its occurrences.
    if ((f & QueryParms::BY_RESERVATION) && !listed(reservationlist, step->reservation_id) &&
        !listed(reservationlist, cut_occurrence_id(string(step->reservation_id.data()))))
        return false;
    if ((f & QueryParms::ZORBANE) && step->job_type != 4) return false;
    return true;
}

void QueryJobs::send_filtered() {
    static const char *sig = "void QueryJobs::send_filtered()";
    // The references in held cover the jobs of every step in the snapshot, not just the selected
    // ones, since steps that fail the filters are given back inside the loop.
    Vector<cmStep *> selection(0, 5);
    // The jobs stay until their steps are given back.
    std::vector<RefHolder<Job>> held;
    for (cmStep *step : snapshot_steps(*BackfillContext::the(), sig, &held)) {
        RefHolder<cmStep> taken = RefHolder<cmStep>::adopt(step, sig);
        if (passes_filters(step, _request) && check_step(step) != 0) {
            // A second reference, for the selection; the snapshot's own goes at the end of this
            // turn.
            step->get_ref(sig);
            selection.insert(step);
        }
    }
    _stream->encode();
    route_joblist(&selection);
    send_ending_integer();
    release_refs(&selection);
}

void QueryJobs::do_command() {
    BackfillContext *negotiator = BackfillContext::the();
    Machine *peer = peerMachine();
    const char *from = peer != nullptr ? peer->name().data() : "an unknown machine";
    // Only the low 24 bits are compared. The flag is read here at the start, because the sending
    // methods overwrite it.
    bool schedd_form = (_stream->routeFlag() & 0xffffff) == 147;
    dprintfx(D_PERF, "@@@ QueryJobs\n");
    dprintfx(D_FULLDEBUG, schedd_form ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");

    _stream->decode();
    // The request is read before the negotiator is tested, so its data is taken off the stream
    // even when there is no negotiator to answer from.
    if (!_request.route(*_stream) || negotiator == nullptr) {
        // Nothing is selected from a request that could not be read.
        dprintfx(D_ALWAYS, "Error found processing Query command from %s\n", from);
        _stream->encode();
        send_ending_integer();
        return;
    }
    take_lists(_request);
    classlist = _request.classes;
    reservationlist = _request.reservations;
    // Must be set before sending starts, since enableRoute reads these flags for each step.
    command_flags = _request.flags;
    host_filter = 0;
    dprintfx(D_ALWAYS, "mzq: by %s from %s: start\n", _user_name.data(), from);
    // A negotiator that has just asked a schedd for its jobs lists them
    // once they are in, not the part read so far.
    if (!schedd_form) negotiator->await_resends(NegotiatorContext::RESEND_QUERY_WAIT_MS);

    // The queue positions are brought up to date when the requester wants
    // every field or the queue id or position.
    if (!schedd_form) {
        // An empty list asks for every field, so it refreshes too; a list with neither of the two
        // ids spares the update.
        const Vector<int> &wanted = _request.fields;
        bool refresh = wanted.size() == 0;
        for (int i = 0; i < wanted.size(); i++)
            refresh = refresh || wanted[i] == 40114 || wanted[i] == 40115;
        if (refresh) negotiator->update_queue_info();
    }

    // The order decides when a request asks for several things: ALL wins over TOP_DOG, and that
    // over the lists. The host, user, class and reservation filters are applied only in the last
    // case, so a request with a step list and BY_USER is answered by the list alone.
    if (command_flags & QueryParms::ALL) {
        send_all_jobs(schedd_form);
    } else if (command_flags & QueryParms::TOP_DOG) {
        send_top_dogs();
    } else if (steplist.size() != 0 || joblist.size() != 0) {
        send_listed();
    } else {
        send_filtered();
    }
    dprintfx(D_ALWAYS, "mzq: by %s from %s: end\n", _user_name.data(), from);
}
