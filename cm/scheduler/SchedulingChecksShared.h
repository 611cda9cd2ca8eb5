// What the two halves of the checks of one step against one machine share
// (SchedulingChecks.cpp, where these are defined, and
// SchedulingChecksResources.cpp): the step's id text made on demand, the
// configuration's cluster for one check, the reasons' texts and the small
// readings of a step's and a machine's requests. Only those two files
// include it.
#ifndef CM_SCHEDULINGCHECKSSHARED_H
#define CM_SCHEDULINGCHECKSSHARED_H

#include "cm/state/cmStep.h"
#include "coremz/model/MzResource.h"
#include "coremz/runtime/string.h"

class MzCluster;
class Node;
class RunClassRec;
class cmMachine;

namespace sched_checks {

// A step's id text, made the first time it is asked for: most machines
// pass the checks, and a passing check names the step only in the log.
class StepIdText {
  public:
    explicit StepIdText(cmStep *s) : _step(s) {}
    StepIdText(const StepIdText &) = delete;
    StepIdText &operator=(const StepIdText &) = delete;
    const string &get() {
        if (!_made) {
            _text = _step->id();
            _made = true;
        }
        return _text;
    }
    const char *data() { return get().data(); }

  private:
    cmStep *_step;
    string _text;
    bool _made = false;
};

cmStep *step_of(Node *node);
// The configuration's cluster for one check, given back with
// release_cluster() (one reference for a whole placement scope).
MzCluster *cluster_ref();
void release_cluster(MzCluster *cl, const char *tag);
// cluster_ref() for a scope: given back with release_cluster() under tag
// when the scope ends, or earlier by release().
class CheckCluster {
  public:
    explicit CheckCluster(const char *tag) : _cl(cluster_ref()), _tag(tag) {}
    ~CheckCluster() { release(); }
    CheckCluster(const CheckCluster &) = delete;
    CheckCluster &operator=(const CheckCluster &) = delete;
    void release() {
        if (MzCluster *c = _cl) {
            _cl = nullptr;
            release_cluster(c, _tag);
        }
    }
    MzCluster *get() const { return _cl; }

  private:
    MzCluster *_cl;
    const char *_tag;
};
// SCHEDULE_BY_RESOURCES: read once in a placement scope, else at every
// call (the text stays until the calling thread's next call).
const string &schedule_by_setting();
// Whether a refusal's reason is kept or logged at all.
bool reasons_wanted();
// How many instances of reqs the machine's own resources can serve;
// INT_MAX when it has none of them.
int machine_how_many(cmMachine *m, ResourceReqList &reqs);
// The processor-affinity request of a step: 0 none, 1 consumable CPUs, 2
// the MCM affinity request, 3 a named resource set.
int rset_request(cmStep *s);
bool asks_task_affinity(cmStep *s);
// Memory affinity or adapter affinity as a preference only.
bool affinity_is_preference(cmStep *s);
bool affinity_skipped(cmStep *s);
bool is_dstg_step(cmStep *s);
// The machine's run class of the step's class, or null.
RunClassRec *runclass_for(cmMachine *m, cmStep *s);
const char *class_name(cmStep *s);
// The MAX_STARTERS and class initiators refusals' texts.
string starters_reason(const char *machine, int limit, int real, int virt, int needed);
string initiators_reason(const char *machine, int limit, const char *cls, int real, int virt,
                         int needed);

}  // namespace sched_checks

#endif
