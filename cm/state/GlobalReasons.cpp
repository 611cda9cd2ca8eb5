#include "cm/state/GlobalReasons.h"

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"

// The names are printed with %s from the step's records and copied as they
// are; none is ever read as a format.
namespace {

const char *name_of(const UserGroupRec *r) { return r != nullptr ? r->name : nullptr; }
const char *name_of(const ClassRec *r) { return r != nullptr ? r->name : nullptr; }
const char *class_of(const AuxClassRec *a) { return a != nullptr ? a->className() : nullptr; }
const char *user_of(const AuxClassRec *a) { return a != nullptr ? a->userName() : nullptr; }

// printf's text for a null name.
const char *shown(const char *s) { return s != nullptr ? s : "(null)"; }

}  // namespace

string GlobalReasons::refusal(const cmStep &step) const {
    string t;
    if (_r == nullptr) return t;
    const Record &r = *_r;
    switch (r.kind) {
        case SCHEDD_UNAVAILABLE:
            t.appendf("Schedd for step %s is not available.\n", step.id().data());
            break;
        case NO_WALL_CLOCK:
            t.appendf("Step is not scheduled because wall_clock_limit is not specified.\n");
            break;
        case SCHEDD_JOBS:
            t.appendf(
                "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is "
                "reserved.\n",
                r.a,
                shown(step._schedd_machine != nullptr ? step._schedd_machine->name().data()
                                                      : nullptr),
                r.b, r.c);
            break;
        case USER_JOBS:
            t.appendf("maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", r.a,
                      shown(name_of(step._user_rec)), r.b, r.c);
            break;
        case GROUP_JOBS:
            t.appendf("maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n", r.a,
                      shown(name_of(step._group_rec)), r.b, r.c);
            break;
        case CLASS_USER_JOBS:
            t.appendf(
                "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                r.a, shown(class_of(step._user_class_rec)), shown(user_of(step._user_class_rec)),
                r.b, r.c);
            break;
        case CLASS_JOBS:
            t.appendf("maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", r.a,
                      shown(name_of(step._class_rec)), r.b, r.c);
            break;
        case MACHINES:
            t.appendf("Not enough machines to start step %s, available = %d, needed = %d\n",
                      step.id().data(), r.a, r.b);
            break;
        case INITIATORS:
            t.appendf(
                "Not enough class initiators to start step %s, initiators available = %d, "
                "initiators needed = %d\n",
                step.id().data(), r.a, r.b);
            break;
        case USER_TASKS:
            t.appendf("max_total_tasks(%d) exceeded for user %s", r.a,
                      shown(name_of(step._user_rec)));
            break;
        case GROUP_TASKS:
            t.appendf("max_total_tasks(%d) exceeded for group %s", r.a,
                      shown(name_of(step._group_rec)));
            break;
        case CLASS_TASKS:
            t.appendf("max_total_tasks(%d) exceeded for class %s", r.a,
                      shown(name_of(step._class_rec)));
            break;
        case CLASS_USER_TASKS:
            t.appendf("max_total_tasks(%d) exceeded for class-user %s-%s", r.a,
                      shown(class_of(step._user_class_rec)), shown(user_of(step._user_class_rec)));
            break;
        case FLOATING:
            t.appendf("Floating resources allow %d tasks now, %d needed for this step.\n", r.a,
                      r.b);
            break;
        case NONE:
            break;
    }
    if (r.kind >= USER_TASKS && r.kind <= CLASS_USER_TASKS)
        t.appendf(". %d in use, %d needed for this step.\n", r.b, r.c);
    return t;
}

string GlobalReasons::closing() const {
    string t;
    if (_r != nullptr && _r->closed)
        t.appendf(
            "Global resources could not meet the minimum nodes and/or tasks requirements: "
            "maximum possible nodes = %d, max possible tasks = %d\n",
            _r->max_nodes, _r->max_tasks);
    return t;
}

string GlobalReasons::text(const cmStep &step) const {
    string out = refusal(step);
    out += closing();
    return out;
}
