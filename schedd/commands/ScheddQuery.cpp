/*
 * Answers a job query with the jobs and steps the requester asked for. The request is read and its
 * sender checked, then each job is copied into plain facts under its own lock, and the selection
 * is made on those copies without a lock. The selection holds job positions, valid for both the
 * facts and the held records, so the two lists must keep the same order. While the chosen jobs are
 * encoded, enableRoute() consults the selection to leave out steps that were not asked for. An
 * ending integer closes the answer.
 */
#include "schedd/commands/ScheddQuery.h"

#include <map>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/HeldRefs.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddJobHold.h"

namespace {

std::string text_of(const string &s) { return std::string(s.data(), s.length()); }

// An exact comparison, case included. An empty list matches nothing, so a filter flag sent without
// names selects no job.
bool listed(const Vector<string> &list, const std::string &value) {
    for (int i = 0; i < list.size(); i++)
        if (text_of(list[i]) == value) return true;
    return false;
}

// The job id of a step id: the step id without its step number.
std::string job_of_step(const std::string &stepId) {
    // The last dot is the one to cut at, because the host part may contain dots itself: "a.b.7.2"
    // gives "a.b.7". An id without a dot is returned unchanged.
    size_t dot = stepId.rfind('.');
    return dot == std::string::npos ? stepId : stepId.substr(0, dot);
}

void all_steps(ScheddQuerySelection &sel, const ScheddQueryJob &job) {
    for (const ScheddQueryJob::StepFacts &s : job.steps) sel.steps.insert(s.id);
}

}  // namespace

// Copies what the selection needs, so the result stays usable after the job's lock is released.
// The caller must hold that lock. A null job gives empty facts, which keep its place in the list.
ScheddQueryJob scheddQueryFacts(Job *job) {
    ScheddQueryJob facts;
    if (!job) return facts;
    facts.id = text_of(job->id());
    if (job->credential()) facts.owner = text_of(job->credential()->user_name);
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        facts.steps.push_back(
            {text_of(s->id()), text_of(s->stepVars().step_class), text_of(s->reservation_id)});
    return facts;
}

// The order of the tests decides when several flags are set: ALL wins over ids, and ids win over
// filters. With BY_JOB and BY_USER together the form is BY_ID and the user list is not consulted.
ScheddQuerySelection::Form scheddQueryForm(int flags) {
    if (flags & QueryParms::ALL) return ScheddQuerySelection::ALL;
    if (flags & (QueryParms::BY_JOB | QueryParms::BY_STEP)) return ScheddQuerySelection::BY_ID;
    if (flags & (QueryParms::BY_USER | QueryParms::BY_CLASS | QueryParms::BY_RESERVATION))
        return ScheddQuerySelection::BY_FILTER;
    return ScheddQuerySelection::UNKNOWN;
}

ScheddQuerySelection scheddQuerySelect(const QueryParms &parms,
                                       const std::vector<ScheddQueryJob> &jobs) {
    ScheddQuerySelection sel;
    sel.form = scheddQueryForm(parms.flags);
    std::map<std::string, int> byId;
    // emplace keeps the first entry, so if two jobs had the same id the earlier one would be
    // found.
    for (size_t i = 0; i < jobs.size(); i++) byId.emplace(jobs[i].id, static_cast<int>(i));
    std::set<int> taken;
    // Adds a job once, however often it is named, and tells whether this was the first time. The
    // order of sel.jobs is the order of the first mentions.
    auto take = [&](int i) {
        if (!taken.insert(i).second) return false;
        sel.jobs.push_back(i);
        return true;
    };
    switch (sel.form) {
        case ScheddQuerySelection::ALL:
            for (size_t i = 0; i < jobs.size(); i++) {
                take(static_cast<int>(i));
                all_steps(sel, jobs[i]);
            }
            break;
        case ScheddQuerySelection::BY_ID: {
            // Jobs asked for by job id go whole.
            if (parms.flags & QueryParms::BY_JOB) {
                for (int k = 0; k < parms.jobs.size(); k++) {
                    auto it = byId.find(text_of(parms.jobs[k]));
                    if (it == byId.end()) continue;
                    // A repeated job id finds the job already taken and adds nothing. Ids that
                    // match no job are passed over without an error.
                    if (take(it->second)) all_steps(sel, jobs[it->second]);
                }
            }
            // Jobs of the step ids go with the steps asked for (a job
            // already sent whole is not sent again).
            if (parms.flags & QueryParms::BY_STEP) {
                // Has to come after the job ids. If a step id took the job first, take() would
                // return false for its job id and the remaining steps would not be added.
                for (int k = 0; k < parms.steps.size(); k++) {
                    std::string id = text_of(parms.steps[k]);
                    auto it = byId.find(job_of_step(id));
                    if (it == byId.end()) continue;
                    // The result is ignored on purpose: "h.1.0" and "h.1.1" give one job with two
                    // steps. The step id is not checked against the job, so an id of a step it
                    // does not have selects the job but none of its steps.
                    take(it->second);
                    sel.steps.insert(id);
                }
            }
            break;
        }
        case ScheddQuerySelection::BY_FILTER: {
            bool byUser = parms.flags & QueryParms::BY_USER;
            bool byClass = parms.flags & QueryParms::BY_CLASS;
            bool byRes = parms.flags & QueryParms::BY_RESERVATION;
            for (size_t i = 0; i < jobs.size(); i++) {
                const ScheddQueryJob &j = jobs[i];
                if (byUser && !listed(parms.users, j.owner)) continue;
                // With only a user filter the whole job goes. Class and reservation are properties
                // of steps and are tested one step at a time below.
                if (!byClass && !byRes) {
                    take(static_cast<int>(i));
                    all_steps(sel, j);
                    continue;
                }
                // A single step must pass both filters. If class "short" and reservation "r1" are
                // asked for, a job with a short step outside r1 and a long step inside it is not
                // sent.
                bool any = false;
                for (const ScheddQueryJob::StepFacts &s : j.steps) {
                    if (byClass && !listed(parms.classes, s.step_class)) continue;
                    if (byRes && !listed(parms.reservations, s.reservation)) continue;
                    sel.steps.insert(s.id);
                    any = true;
                }
                if (any) take(static_cast<int>(i));
            }
            break;
        }
        default:
            break;
    }
    return sel;
}

bool scheddQueryRoutesStep(const ScheddQuerySelection &sel, const std::string &stepId) {
    return sel.steps.count(stepId) != 0;
}

QueryInboundTransaction::~QueryInboundTransaction() {}

// _result keeps its value when the acknowledgement goes out and becomes 0 when it does not.
int QueryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    MzStream &s = *_stream;
    s.encode();
    int ack = 1;
    if (!s.route(ack) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
        _result = 0;
    }
    return _result;
}

// Returns 0 only for a step outside the selection while an answer is being sent. Other elements,
// and anything routed before or after the answer, pass with 1.
int QueryInboundTransaction::enableRoute(Element *e) {
    if (!_answering || !e || e->sub_type() != MZ_Step) return 1;
    Step *step = dynamic_cast<Step *>(e);
    if (!step) return 1;
    return scheddQueryRoutesStep(_selection, text_of(step->id())) ? 1 : 0;
}

void QueryInboundTransaction::do_command() {
    static const char *sig = "virtual void QueryInboundTransaction::do_command()";
    MzStream &s = *_stream;
    ScheddRegistry *d = ScheddRegistry::current();
    QueryParms parms(0);
    dprintfx(D_PERF, "@@@ Query\n");
    s.decode();
    _result = parms.route(s);
    if (!_result || !d) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        s.encode();
        if (d) scheddSendEndingInteger(s);
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", parms.user_name.data());
        return;
    }
    // The requester is the connection's user; the block must name that
    // same user.
    if (!s.isAuthenticated()) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for mzq.\n", s.peerUid());
        s.encode();
        scheddSendEndingInteger(s);
        return;
    }
    if (!(parms.user_name == s.userName())) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n",
                 parms.user_name.data(), s.userName().data(), s.peerUid());
        s.encode();
        scheddSendEndingInteger(s);
        return;
    }
    // Decided before any job is locked, so a request of unknown form ends here without touching
    // the jobs.
    ScheddQuerySelection::Form form = scheddQueryForm(parms.flags);
    switch (form) {
        case ScheddQuerySelection::ALL:
            dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", s.peerUid(),
                     parms.user_name.data());
            break;
        case ScheddQuerySelection::BY_ID:
            dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", s.peerUid(),
                     parms.user_name.data());
            break;
        case ScheddQuerySelection::BY_FILTER:
            dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", s.peerUid(),
                     parms.user_name.data());
            break;
        default:
            dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
            s.encode();
            scheddSendEndingInteger(s);
            return;
    }
    // The records are collected under the tree lock; each job is read
    // under its own lock afterwards.
    std::vector<RefHolder<ScheddJob>> held = adoptEach(d->heldJobs(sig), sig);
    // One entry per held record, at the same position; the send loop below uses one index for
    // both.
    std::vector<ScheddQueryJob> facts;
    facts.reserve(held.size());
    for (RefHolder<ScheddJob> &r : held) {
        // Released at the end of each round, so this loop holds one job's lock at a time.
        ScheddJobHold hold(r.get(), ScheddJobHold::READ, sig);
        facts.push_back(scheddQueryFacts(r->job()));
    }
    // Kept in a member because enableRoute() has no other way to see it. It must be complete
    // before _answering is set.
    _selection = scheddQuerySelect(parms, facts);
    for (int i : _selection.jobs) dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", facts[i].id.c_str());
    s.encode();
    _answering = true;
    // Each job carries the fields the requester asked for (every field
    // when the request lists none).
    FieldFilter filter(parms.fields);
    // Applies to the stream until the function returns. filter is declared first so that it
    // outlives the scope that refers to it.
    FieldFilterScope filtered(s, filter);
    for (int i : _selection.jobs) {
        ScheddJob *r = held[i].get();
        // The lock from collecting the facts is long released, so the job is locked again and
        // looked up anew; a record without a job is skipped.
        ScheddJobHold hold(r, ScheddJobHold::READ, sig);
        if (Job *j = r->job()) {
            // Set for this job only and cleared right after it, so that the ending integer is not
            // routed under it.
            s.setRouteFlag(QdStep::JOB_QUERY_ROUTE_FLAG);
            // A job that cannot be sent is logged and the loop goes on; _result comes from the
            // ending integer alone.
            if (!Element::route_encode(s, j))
                dprintfx(D_ALWAYS, "QUERY: Cannot send job %s.\n", r->jobId().data());
            s.setRouteFlag(0);
        }
    }
    _answering = false;
    // The records are no longer needed, so their references are given back before the last write
    // to the requester.
    for (RefHolder<ScheddJob> &r : held) r.release();
    _result = scheddSendEndingInteger(s);
    dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", parms.user_name.data());
}
