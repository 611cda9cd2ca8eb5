/*
 * Carries out modify requests from the central manager on steps the schedd holds. do_command reads
 * the block, scheddModifyRequest splits its type words into flags and plain kinds, and
 * scheddModifyApply makes one change at a time in memory, with the helpers above it doing the
 * longer ones. Wall clock changes may also yield extensions, which are queued for the step's
 * primary machine once all kinds have been applied. The step is then stored in the spool, still
 * under the write hold taken before the first change.
 */
#include "schedd/commands/ScheddModify.h"

#include <strings.h>

#include <cstdlib>
#include <limits>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"
#include "schedd/fanout/ExtendWallClockLimitsOutboundTransaction.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"
#include "coremz/runtime/RefHolder.h"

namespace {

const char *const SIG = "virtual void JobModifyInboundTransaction::do_command()";

// A bad index or an empty slot returns false and leaves out untouched, so whatever the caller set
// beforehand stands.
bool value_int(const MzModifyParms &p, int i, int &out) {
    if (i < 0 || i >= static_cast<int>(p.values.size()) || !p.values[i]) return false;
    return p.values[i]->to_int(out) != 0;
}

// Reads through a long because that is what to_int64 fills, and int64_t need not be the same type
// on each platform. out is written on success alone.
bool value_int64(const MzModifyParms &p, int i, int64_t &out) {
    long v = 0;
    if (i < 0 || i >= static_cast<int>(p.values.size()) || !p.values[i]) return false;
    if (!p.values[i]->to_int64(v)) return false;
    out = v;
    return true;
}

// An index out of range or an empty slot gives an empty string, which callers then apply like any
// other text.
string value_text(const MzModifyParms &p, int i) {
    string out;
    if (i >= 0 && i < static_cast<int>(p.values.size()) && p.values[i]) p.values[i]->to_string(out);
    return out;
}

// Names are compared without regard to case. The pointer returned is the list's own element, so a
// caller can change the amount in place; null means there is no such request.
ResourceReq *find_req(ContextList<ResourceReq> &list, const char *name) {
    UiLink<ResourceReq> *cur = nullptr;
    for (ResourceReq *r = list._list.next(cur); r; r = list._list.next(cur))
        if (strcasecmp(r->name.data(), name) == 0) return r;
    return nullptr;
}

// Either bit is enough. Such steps refuse changes of class and of the preemptable setting.
bool data_staging(Step *step) { return (step->stepVars().flags & (0x800 | 0x1000)) != 0; }

// Both conditions must hold: a MASTER task in a step of another job type is treated like the other
// tasks.
bool master_task(Step *step, Task *t) {
    return step->job_type == 1 && t->parallel_type == Task::MASTER;
}

// A limit raised by seconds, without overflow.
int64_t raised(int64_t limit, int64_t seconds) {
    // Subtracting from the top keeps the test itself from overflowing. With a limit 10 below the
    // maximum and 60 seconds to add, the result is the maximum.
    const int64_t top = std::numeric_limits<int64_t>::max();
    if (seconds > 0 && limit > top - seconds) return top;
    return limit + seconds;
}

// Sets the amount on each task of each node. A task that already has the request is updated, even
// the master task, but a missing request is created for other tasks only, so a master task does
// not gain a resource it did not have.
void consumable(Step *step, const char *id, const char *name, int64_t v) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n; n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (ResourceReq *r = find_req(t->resources, name)) {
                r->amount = v;
                dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name,
                         (long long)v, id);
            } else if (!master_task(step, t)) {
                t->resources.insert_last(new ResourceReq(string(name), v));
                dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name,
                         (long long)v, id);
            }
        }
    }
}

// Handles both a relative change in minutes and an absolute limit in seconds. Which sides change
// depends on the request's hard and soft flags; with neither set, the limits stay as they are.
// Each change is made to the current and the original limit.
void wall_clock(Step *step, const ScheddModifyRequest &req, int kind, int i,
                const MzModifyParms &parms, std::vector<ScheddExtension> &extensions) {
    StepVars &v = step->editStepVars();
    MzLimit &cur = v.wall_clock_limit;
    MzLimit &orig = v.orig_wall_clock_limit;
    ScheddExtension ext;
    // One side of the limit (which: "Hard" or "Soft") set to now, and to
    // original in the original limit; both logged.
    auto set_side = [&](int64_t MzLimit::*side, const char *which, int64_t now, int64_t original) {
        // Both lines are logged before the assignments because they print the old values.
        dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                 which, (long long)(cur.*side), (long long)now);
        dprintfx(D_FULLDEBUG, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                 which, (long long)(orig.*side), (long long)original);
        cur.*side = now;
        orig.*side = original;
    };
    if (kind == MzModifyParms::WCLIMIT_ADD_MIN) {
        int64_t minutes = 0;
        value_int64(parms, i, minutes);
        // Minutes become the seconds in which the limits are kept: 10 gives 600.
        int64_t amount = minutes * 60;
        if (req.hard) {
            // The two limits are raised separately, so a gap between them survives: current 1200
            // and original 3600 become 1800 and 4200 after 600 seconds are added.
            set_side(&MzLimit::_hard, "Hard", raised(cur._hard, amount),
                     raised(orig._hard, amount));
            ext.hard = amount;
        }
        if (req.soft) {
            set_side(&MzLimit::_soft, "Soft", raised(cur._soft, amount),
                     raised(orig._soft, amount));
            ext.soft = amount;
        }
    } else {
        // The hard limit, then the soft one when the request carries it.
        int64_t hard = 0, soft = 0;
        value_int64(parms, i, hard);
        // Without a second value, the soft limit takes the hard one.
        if (!value_int64(parms, i + 1, soft)) soft = hard;
        if (req.hard) {
            // The difference has to be taken before set_side overwrites the current limit. Going
            // from 3600 to 5400 gives 1800, and a lower limit gives a negative number; taken
            // afterwards it would be 0.
            ext.hard = hard - cur._hard;
            set_side(&MzLimit::_hard, "Hard", hard, hard);
        }
        if (req.soft) {
            ext.soft = soft - cur._soft;
            set_side(&MzLimit::_soft, "Soft", soft, soft);
        }
    }
    // Without the startd flag the new limits stay in the step's record and the machine is not
    // told.
    if (req.startd) extensions.push_back(ext);
}

// Changes the class and then refreshes the priority that depends on it. The class name is set even
// when there is no configuration to look it up in; class_sysprio then keeps its old value.
void job_class(Step *step, const char *id, const string &name, const MzConfig *config) {
    StepVars &v = step->editStepVars();
    if (data_staging(step)) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                 v.step_class.data(), name.data(), id);
        return;
    }
    v.step_class = name;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", name.data(), id);
    if (!config) return;
    static const char *label = "JobModify class";
    // find_stanza hands out a reference, which the holder adopts and gives back. A class without a
    // stanza of its own falls back to the default one, and if that is missing too the priority is
    // left alone.
    RefHolder<ConfigStanza> stanza =
        RefHolder<ConfigStanza>::adopt(config->find_stanza(name.data(), STANZA_CLASS), label);
    if (!stanza)
        stanza =
            RefHolder<ConfigStanza>::adopt(config->find_stanza("default", STANZA_CLASS), label);
    if (!stanza) return;
    step->class_sysprio = stanza->get_int("priority", 0);
}

// Replaces whole lists instead of merging into them. The text is parsed once into entries, the
// parser's arrays are freed, and only then are nodes or tasks touched.
void resources(Step *step, int kind, const string &text) {
    int count = 0, result = 0;
    char **names = nullptr;
    long long *amounts = nullptr;
    int *nameFlags = nullptr, *amountFlags = nullptr;
    ParseConsumableResourceNameCount(text.data(), 1, &count, &names, &amounts, &nameFlags,
                                     &amountFlags, &result, 0);
    struct Entry {
        string name;
        int64_t amount;
    };
    std::vector<Entry> entries;
    // An empty text does not count as a parse failure, so it can be used to clear the lists.
    bool bad = text.length() > 0 && result != 0;
    for (int k = 0; k < count; k++) {
        // A name or amount flagged 1 drops that one entry, while a bad parse drops them all.
        if (!bad && names && amounts && nameFlags && amountFlags && nameFlags[k] != 1 &&
            amountFlags[k] != 1)
            entries.push_back({string(names[k]), static_cast<int64_t>(amounts[k])});
        // Runs for skipped entries as well, since each name is a separate allocation.
        if (names) free(names[k]);
    }
    free(names);
    free(amounts);
    free(nameFlags);
    free(amountFlags);
    // Returning after the frees but before the first clearList leaves the step's existing
    // resources intact when the text is bad.
    if (bad) return;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n; n = step->nodes._list.next(nc)) {
        // Node resources go to the node's own list and the continue skips its tasks; the other
        // kind leaves the node's list alone and goes to the tasks.
        if (kind == MzModifyParms::NODE_RESOURCES) {
            n->resources.clearList();
            // Each list gets new objects, so no two nodes share a ResourceReq.
            for (const Entry &e : entries)
                n->resources.insert_last(new ResourceReq(e.name, e.amount));
            continue;
        }
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            // The master task keeps the resources it had.
            if (master_task(step, t)) continue;
            t->resources.clearList();
            for (const Entry &e : entries)
                t->resources.insert_last(new ResourceReq(e.name, e.amount));
        }
    }
}

// Stores the option and keeps FLAG_SCALE_ACROSS in step with it. A job that becomes scale-across
// on the main cluster also needs a ClusterInfo, which is built here.
void cluster_option(Step *step, const char *id, const string &text, bool main,
                    const char *cluster) {
    StepVars &v = step->editStepVars();
    v.cluster_option = text;
    // The comparison ignores case, and a text other than scale_across clears the flag.
    if (strcasecmp(text.data(), "scale_across") == 0)
        v.flags |= StepVars::FLAG_SCALE_ACROSS;
    else
        v.flags &= ~StepVars::FLAG_SCALE_ACROSS;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.data(), id);
    Job *job = step->job();
    // An existing ClusterInfo is kept, so applying the option to a second step of the same job
    // does not replace it. One made earlier also stays when the option is changed back.
    if (!job || job->clusterInfo() || !(v.flags & StepVars::FLAG_SCALE_ACROSS) || !main) return;
    string jobId = job->id();
    dprintfx(D_FULLDEBUG,
             "MODIFY: Create a clusterInfo object for job %s since it is changed to be a "
             "scale_across job on the main cluster.\n",
             jobId.data());
    ClusterInfo *info = new ClusterInfo();
    if (job->credential()) info->submitting_user = job->credential()->user_name;
    // The job starts out from this cluster, so it is both submitter and sender. A null name
    // becomes an empty string.
    info->submitting_cluster = cluster ? cluster : "";
    info->sending_cluster = cluster ? cluster : "";
    info->schedd_host = job->schedd_host;
    info->schedd_history.insert(job->schedd_host);
    job->setClusterInfo(info);
}

}  // namespace

// The flag bits apply to the whole request, whichever word carries them. Type words of
// WALL_CLOCK_LIMIT with HARD and plain JOB_CLASS give hard = true and the kinds WALL_CLOCK_LIMIT
// and JOB_CLASS.
ScheddModifyRequest scheddModifyRequest(const MzModifyParms &parms) {
    ScheddModifyRequest req;
    for (int i = 0; i < parms.types.size(); i++) {
        int word = parms.types[i];
        if (word & ScheddModifyRequest::HARD) req.hard = true;
        if (word & ScheddModifyRequest::SOFT) req.soft = true;
        if (word & ScheddModifyRequest::STARTD) req.startd = true;
        // Each word adds a kind, even one that is not recognised later, so position i in kinds
        // still matches position i in the types.
        req.kinds.push_back(word & ~(ScheddModifyRequest::HARD | ScheddModifyRequest::SOFT |
                                     ScheddModifyRequest::STARTD));
    }
    // Surplus values are accepted because an absolute wall clock limit can bring a second one for
    // the soft side. Three types with two values are unusable.
    req.usable = static_cast<int>(parms.values.size()) >= parms.types.size();
    return req;
}

// Applies kind number i to the step in memory and leaves storing to the caller. An index out of
// range or a null step does nothing. Earlier kinds are visible to later ones: a CLUSTER_OPTION
// that sets scale_across makes a PREEMPTABLE after it in the same request be refused.
void scheddModifyApply(Step *step, const char *id, const ScheddModifyRequest &req, int i,
                       const MzModifyParms &parms, const MzConfig *config, bool main,
                       const char *cluster, std::vector<ScheddExtension> &extensions) {
    if (!step || i < 0 || i >= static_cast<int>(req.kinds.size())) return;
    StepVars &v = step->editStepVars();
    int kind = req.kinds[i];
    switch (kind) {
        case MzModifyParms::CONSUMABLE_CPUS:
        case MzModifyParms::CONSUMABLE_MEMORY: {
            int64_t amount = 0;
            value_int64(parms, i, amount);
            consumable(
                step, id,
                kind == MzModifyParms::CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory",
                amount);
            break;
        }
        case MzModifyParms::WCLIMIT_ADD_MIN:
        case MzModifyParms::WALL_CLOCK_LIMIT:
            wall_clock(step, req, kind, i, parms, extensions);
            break;
        case MzModifyParms::JOB_CLASS:
            job_class(step, id, value_text(parms, i), config);
            break;
        case MzModifyParms::ACCOUNT_NO:
            v.account = value_text(parms, i);
            dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n",
                     v.account.data(), id);
            break;
        case MzModifyParms::PREEMPTABLE: {
            int p = 0;
            value_int(parms, i, p);
            if (data_staging(step)) {
                dprintfx(D_SCHEDD,
                         "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", p,
                         id);
            } else if (v.flags & StepVars::FLAG_SCALE_ACROSS) {
                dprintfx(D_SCHEDD,
                         "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", p,
                         id);
            } else {
                // A nonzero value is stored as 1, while the log shows the number as sent.
                step->preemptable = p ? 1 : 0;
                dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", p, id);
            }
            break;
        }
        case MzModifyParms::SYSPRIO: {
            int s = 0;
            value_int(parms, i, s);
            // previous_sysprio moves only on a real change. With 50 now and 10 before, another
            // request for 50 keeps the 10 instead of overwriting it with 50; the flag below is set
            // in both cases.
            if (s != step->sysprio) {
                step->previous_sysprio = step->sysprio;
                step->sysprio = s;
            }
            step->flags |= Step::FLAG_SYSPRIO_FIXED;
            break;
        }
        case MzModifyParms::ZB_SIZE: {
            int n = 0;
            value_int(parms, i, n);
            // Size, shape and partition exclude one another: setting one of the three resets the
            // other two, here and in the two kinds that do the same below.
            v.zb_size = n;
            v.zb_shape.x = v.zb_shape.y = v.zb_shape.z = 0;
            v.zb_partition = "";
            break;
        }
        case MzModifyParms::ZB_SHAPE: {
            std::vector<int> parts;
            string text = value_text(parms, i);
            parseDimension(text.data(), parts);
            // Dimensions not given become 0 and those past the third are ignored: parts of 4 and 2
            // give 4, 2, 0.
            v.zb_shape.x = parts.size() > 0 ? parts[0] : 0;
            v.zb_shape.y = parts.size() > 1 ? parts[1] : 0;
            v.zb_shape.z = parts.size() > 2 ? parts[2] : 0;
            v.zb_size = 0;
            v.zb_partition = "";
            break;
        }
        case MzModifyParms::ZB_CONNECTION: {
            int n = 0;
            value_int(parms, i, n);
            v.zb_connection = n;
            break;
        }
        case MzModifyParms::ZB_PARTITION:
            v.zb_partition = value_text(parms, i);
            v.zb_size = 0;
            v.zb_shape.x = v.zb_shape.y = v.zb_shape.z = 0;
            break;
        case MzModifyParms::ZB_ROTATE: {
            int n = 0;
            value_int(parms, i, n);
            if (n)
                v.flags |= StepVars::FLAG_ZB_ROTATE;
            else
                v.flags &= ~StepVars::FLAG_ZB_ROTATE;
            break;
        }
        case MzModifyParms::RESOURCES:
        case MzModifyParms::NODE_RESOURCES:
            resources(step, kind, value_text(parms, i));
            break;
        case MzModifyParms::CLUSTER_OPTION:
            cluster_option(step, id, value_text(parms, i), main, cluster);
            break;
        case MzModifyParms::STARTDATE: {
            int when = 0;
            value_int(parms, i, when);
            v.start_date = when;
            dprintfx(D_FULLDEBUG, "MODIFY: Updated STARTDATE to %d for step %s.\n", when, id);
            break;
        }
        // An unknown kind leaves the step unchanged, and the rest of the request still goes ahead.
        default:
            break;
    }
}

JobModifyInboundTransaction::~JobModifyInboundTransaction() {}

// _result says whether the block could be read. Later trouble, such as an unknown step or a failed
// store, is logged and does not change it, and no reply is written here.
void JobModifyInboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_PERF, "@@@ JobModify\n");
    MzStream &s = *_stream;
    ScheddRegistry *d = ScheddRegistry::current();
    ScheddStepOrders *orders = ScheddStepOrders::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    MzModifyParms parms(0);
    s.decode();
    _result = parms.route(s);
    // A missing registry ends the request just as a failed read does, before a step is looked up.
    if (!_result || !d) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        return;
    }
    ScheddModifyRequest req = scheddModifyRequest(parms);
    // Checked ahead of the loop, so an unusable request changes no step at all.
    if (!req.usable) {
        dprintfx(D_ALWAYS,
                 "MODIFY: The request carries %d values for %d modifications; no modification "
                 "will be done.\n",
                 static_cast<int>(parms.values.size()), parms.types.size());
        return;
    }
    if (req.hard) dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
    if (req.soft) dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
    if (req.startd) dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
    const MzConfig *config = MzNetProcess::theConfig;
    // These defaults stand when there is no configuration or cluster; cluster_option then creates
    // no ClusterInfo.
    bool main = false;
    string clusterName;
    // this_cluster and getMCluster hand out a reference each.
    if (RefHolder<MzCluster> c =
            RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, SIG)) {
        main = c->isScaleAcrossMain() != 0;
        if (RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(c->getMCluster(), SIG)) {
            // The name is copied out because the references are given back before the steps are
            // handled.
            clusterName = mc->name();
            mc.release();
        }
        c.release();
    }
    for (int k = 0; k < parms.step_ids.size(); k++) {
        const string &id = parms.step_ids[k];
        // The reference that comes with the record is returned by rel_stepRef at the end of the
        // loop body. An unknown id is skipped and the remaining ids are still processed.
        ScheddStep *record = d->findStep(id, "jobModifyCommand->findStep");
        if (!record) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n",
                     id.data());
            continue;
        }
        // Taken before the first change and kept until the step has been stored, so that the write
        // hold covers the whole update.
        ScheddStepHold hold(record, ScheddStepHold::WRITE, SIG);
        QdStep *st = record->step();
        if (st) {
            std::vector<ScheddExtension> extensions;
            for (int i = 0; i < static_cast<int>(req.kinds.size()); i++)
                scheddModifyApply(st, id.data(), req, i, parms, config, main, clusterName.data(),
                                  extensions);
            for (const ScheddExtension &e : extensions) {
                MzMachine *m = record->getPrimaryMachine();
                // Without a primary machine the extension is dropped, but the new limit is still
                // stored below.
                if (!m) {
                    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n",
                             record->stepId().data());
                    continue;
                }
                dprintfx(D_FULLDEBUG,
                         "MODIFY: CM is running GANG or API: send wall clock limit change "
                         "request to Startd on %s.\n",
                         m->name().data());
                // The transaction carries the differences in seconds, not the new limits, and goes
                // on the queue named after the machine.
                orders->startdQueue(m->name())->enQueue(
                    new ExtendWallClockLimitsOutboundTransaction(record, e.hard, e.soft, m->name()),
                    m);
            }
            if (spool->storeStepChecked(st, SIG) < 0)
                dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.data());
            else
                dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n",
                         id.data());
        }
        // The hold is let go while the reference still keeps the record; the other order could
        // leave it holding a record that is gone.
        hold.release();
        record->rel_stepRef(SIG);
    }
}
