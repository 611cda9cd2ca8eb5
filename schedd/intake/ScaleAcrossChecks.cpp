// Class checks of scale-across steps.
#include "schedd/intake/ScaleAcrossChecks.h"

#include <cstdio>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/debug.h"

namespace {

// The class stanza of the step's class, else "default"; null when neither
// exists. Referenced: the caller releases it.
ConfigStanza *class_stanza(const MzConfig &config, const string &name) {
    ConfigStanza *s = config.get_stanza(name.data(), STANZA_CLASS);
    if (s == nullptr) s = config.get_stanza("default", STANZA_CLASS);
    return s;
}

// Gives the stanza's reference back on every way out of the calling function; a null stanza is
// allowed. It must not be copied, since each copy would release the same reference again.
struct StanzaRef {
    ConfigStanza *s;
    ~StanzaRef() {
        if (s) s->rel_ref("ScaleAcrossChecks");
    }
};

// A class limit from its keyword: hard and soft in seconds, -1 when unset
// (unlimited for a class).
JcfLimit class_wall_clock(ConfigStanza *s) {
    JcfLimit limit;
    string why;
    const char *text = s ? s->value("wall_clock_limit") : nullptr;
    // A limit that cannot be parsed is treated like a missing one: the fresh JcfLimit drops
    // whatever the parser had filled in, and the class then sets no bound.
    if (text == nullptr || !jcfParseLimit(text, JCF_LIMIT_TIME, limit, why)) limit = JcfLimit();
    return limit;
}

// A negative value on either side means not set and never exceeds. Equal is still within: 7200
// against 7200 passes, 7201 against 7200 does not.
bool exceeds(int64_t stepLimit, long long classLimit) {
    return stepLimit >= 0 && classLimit >= 0 && classLimit != JCF_LIMIT_UNLIMITED &&
           stepLimit > classLimit;
}

struct Resource {
    string name;
    int64_t amount;
};

// Returns copies, so the result does not depend on the stanza's text. A missing keyword and a text
// that fails to scan both give an empty list, which callers take as no defaults.
std::vector<Resource> class_resources(ConfigStanza *s, const char *key) {
    std::vector<Resource> out;
    const char *text = s ? s->value(key) : nullptr;
    std::vector<JcfResourceEntry> entries;
    string why;
    if (text == nullptr || jcfScanResources(text, entries, why) != 0) return out;
    for (const JcfResourceEntry &e : entries) {
        if (e.nameFlag != 0 || e.amountFlag == 1) continue;
        out.push_back({e.name, static_cast<int64_t>(e.amount)});
    }
    return out;
}

template <class F>
void each_task(Node *node, F f) {
    // The walk starts from a null cursor, which next moves along; f sees the tasks in list order.
    UiLink<Task> *tc = nullptr;
    for (Task *t = node->tasks._list.next(tc); t; t = node->tasks._list.next(tc)) f(t);
}

template <class F>
void each_node(Step &step, F f) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = step.nodes._list.next(nc); n; n = step.nodes._list.next(nc)) f(n);
}

// Makes a new request on each call, so no two nodes or tasks share one and a later change to one
// leaves the others alone.
void add_resource(ContextList<ResourceReq> &list, const Resource &r) {
    ResourceReq *req = new ResourceReq(r.name, r.amount);
    list.insert_last(req);
}

}  // namespace

string ScaleAcrossChecks::noStanzaMessage(const char *who, const char *className) {
    return string::format("%s: Unable to find class stanza for class %s.\n", who, className);
}

// The negative test must come first, as such a value would otherwise reach the division. 93784 is
// one day with 7384 seconds left and gives "1+02:03:04 (93784 seconds)"; below 86400 the day part
// is left out.
string ScaleAcrossChecks::formatTimeLimit(int64_t seconds) {
    if (seconds < 0) return "undefined";
    if (seconds >= MzLimit::UNLIMITED) return "unlimited";
    int64_t days = seconds / 86400, rest = seconds % 86400;
    char buf[96];
    if (days > 0)
        snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld (%lld seconds)", (long long)days,
                 (long long)(rest / 3600), (long long)(rest % 3600 / 60), (long long)(rest % 60),
                 (long long)seconds);
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", (long long)(rest / 3600),
                 (long long)(rest % 3600 / 60), (long long)(rest % 60), (long long)seconds);
    return buf;
}

// On success message is left as it was. The texts name the step's own class even when the
// "default" stanza was the one consulted.
bool ScaleAcrossChecks::validClass(Step &step, const MzConfig &config, string &message) {
    const string &name = step.stepVars().step_class;
    StanzaRef ref{class_stanza(config, name)};
    if (ref.s == nullptr) {
        message = noStanzaMessage(__func__, name.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        return false;
    }
    // Permission has to be given: a class that does not mention the keyword refuses.
    if (ref.s->get_bool("allow_scale_across_jobs", false)) return true;
    message = string::format("Class %s does not allow jobs that require scale-across scheduling.\n",
                             name.data());
    return false;
}

bool ScaleAcrossChecks::validWallClockLimit(Step &step, const MzConfig &config, string &message) {
    const StepVars &vars = step.stepVars();
    const string &name = vars.step_class;
    StanzaRef ref{class_stanza(config, name)};
    if (ref.s == nullptr) {
        message = noStanzaMessage(__func__, name.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        return false;
    }
    JcfLimit cl = class_wall_clock(ref.s);
    const int64_t hard = vars.wall_clock_limit._hard, soft = vars.wall_clock_limit._soft;
    // Hard and soft are judged separately, each against its own counterpart, so one call can
    // report both.
    bool hardOver = exceeds(hard, cl.hard), softOver = exceeds(soft, cl.soft);
    if (!hardOver && !softOver) return true;
    string id = step.id(), text;
    if (hardOver)
        text += string::format(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, "
            "for class %s. ",
            formatTimeLimit(hard).data(), id.data(), formatTimeLimit(cl.hard).data(), name.data());
    if (softOver)
        text += string::format(
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, "
            "for class %s. ",
            formatTimeLimit(soft).data(), id.data(), formatTimeLimit(cl.soft).data(), name.data());
    message = text;
    return false;
}

// Works in two passes, first looking at the whole step and then adding. Adding during the first
// pass would make the defaults given to one node look like the step's own requests at the next.
void ScaleAcrossChecks::applyClassDefaultResources(Step &step, const MzConfig &config) {
    StanzaRef ref{class_stanza(config, step.stepVars().step_class)};
    if (ref.s == nullptr) return;
    std::vector<Resource> nodeDefaults = class_resources(ref.s, "node_resources");
    std::vector<Resource> taskDefaults = class_resources(ref.s, "resources");
    if (nodeDefaults.empty() && taskDefaults.empty()) return;

    bool hasNode = false, hasTask = false;
    each_node(step, [&](Node *n) {
        UiLink<ResourceReq> *rc = nullptr;
        for (ResourceReq *r = n->resources._list.next(rc); r; r = n->resources._list.next(rc))
            if (r->name != "RDMA") hasNode = true;
        each_task(n, [&](Task *t) {
            // Any resource counts here, with no exception for "RDMA", and the master task is
            // looked at too. One such task on one node keeps the task defaults from all tasks of
            // the step.
            if (t->resources.count() > 0) hasTask = true;
        });
    });
    // The two kinds are dropped independently: a step with its own node resources can still get
    // the task defaults, and the reverse.
    if (hasNode) nodeDefaults.clear();
    if (hasTask) taskDefaults.clear();
    const bool parallel = step.job_type == 1;
    each_node(step, [&](Node *n) {
        for (const Resource &r : nodeDefaults) add_resource(n->resources, r);
        each_task(n, [&](Task *t) {
            // Leaves only the lambda, so the walk goes on with the next task.
            if (parallel && t->parallel_type == Task::MASTER) return;
            for (const Resource &r : taskDefaults) add_resource(t->resources, r);
        });
    });
}

namespace {

// A step's read lock through the static Step::contextReadLock /
// contextUnLock (which take the lock even where the step's own override
// would not), given back with the scope.
struct StepReadLock {
    static void take(Step *step, const char *) { Step::contextReadLock(step, nullptr); }
    static void give(Step *step, const char *) { Step::contextUnLock(step, nullptr); }
};

class StepReadHold : public PairHold<Step, StepReadLock> {
  public:
    explicit StepReadHold(Step *step) : PairHold(step, nullptr) {}
};

}  // namespace

int ScaleAcrossChecks::checkJob(Job &job, const MzConfig &config, bool mainCluster,
                                string &message) {
    UiLink<Step> *cur = nullptr;
    Step *first = job.getFirstStep(cur);
    // The first step's flag decides for the whole job; the flag of later steps is not looked at.
    if (first == nullptr || !(first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS)) return 0;
    for (Step *s = first; s; s = job.getNextStep(cur)) {
        // Held through all checks of this step; each step is locked on its own, not the job as a
        // whole.
        StepReadHold read(s);
        const bool distributed = (s->stepVars().sv_flags & StepVars::SV_DISTRIBUTED) != 0;
        int rc = 0;
        // A step that is neither on the main cluster nor distributed gets no check at all and
        // passes with 0.
        if ((mainCluster || distributed) && !validClass(*s, config, message)) rc = -4;
        // The limits are looked at only once the class has allowed the step, so a step failing
        // both gives -4 and message holds the class text.
        if (rc == 0 && distributed) {
            if (!validWallClockLimit(*s, config, message))
                rc = -5;
            else
                applyClassDefaultResources(*s, config);
        }
        read.release();
        // Steps accepted before the failing one keep the default resources they were given;
        // nothing is taken back.
        if (rc != 0) return rc;
    }
    return 0;
}
