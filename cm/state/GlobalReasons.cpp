/*
 * Turns the recorded refusal of a step into log lines when asked, leaving the record itself as it
 * was. refusal() picks a sentence by the record's kind and fills in its numbers, closing() gives
 * the line about nodes and tasks, and text() joins the two. The record holds no names, so they are
 * read from the step passed in: one shared record gives each step its own wording. kept() is what
 * makes a record fit to be shared.
 */
#include "cm/state/GlobalReasons.h"

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/ReasonText.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"

namespace {

// A step may lack the record its refusal names, so these four pass on a null text instead of
// reading through a null pointer.
const char *name_of(const UserGroupRec *r) { return r != nullptr ? r->name : nullptr; }
const char *name_of(const ClassRec *r) { return r != nullptr ? r->name : nullptr; }
const char *class_of(const AuxClassRec *a) { return a != nullptr ? a->className() : nullptr; }
const char *user_of(const AuxClassRec *a) { return a != nullptr ? a->userName() : nullptr; }

}  // namespace

string GlobalReasons::refusal(const cmStep &step) const {
    ReasonText t;
    if (_r == nullptr) return t.str();
    const Record &r = *_r;
    switch (r.kind) {
        case SCHEDD_UNAVAILABLE:
            t << "Schedd for step " << step.id().data() << " is not available.\n";
            break;
        case NO_WALL_CLOCK:
            t << "Step is not scheduled because wall_clock_limit is not specified.\n";
            break;
        case SCHEDD_JOBS:
            t << "max_jobs_scheduled=" << r.a << " is exceeded on Schedd machine "
              << (step._schedd_machine != nullptr ? step._schedd_machine->name().data() : nullptr)
              << ": " << r.b << " is running, " << r.c << " is reserved.\n";
            break;
        case USER_JOBS:
        case GROUP_JOBS:
        case CLASS_USER_JOBS:
        case CLASS_JOBS:
            // refuse(USER_JOBS, 2, 2, 0) on a step of user ann reads "maxjobs=2 is exceeded for
            // user ann: 2 is running, 0 is reserved."
            t << "maxjobs=" << r.a << " is exceeded for ";
            if (r.kind == USER_JOBS)
                t << "user " << name_of(step._user_rec);
            else if (r.kind == GROUP_JOBS)
                t << "group " << name_of(step._group_rec);
            else if (r.kind == CLASS_USER_JOBS)
                t << "class-user " << class_of(step._user_class_rec) << "-"
                  << user_of(step._user_class_rec);
            else
                t << "class " << name_of(step._class_rec);
            t << ": " << r.b << " is running, " << r.c << " is reserved.\n";
            break;
        case MACHINES:
            // Here a is what is available and b what is needed; no limit comes first as in the job
            // and task cases.
            t << "Not enough machines to start step " << step.id().data() << ", available = " << r.a
              << ", needed = " << r.b << "\n";
            break;
        case INITIATORS:
            t << "Not enough class initiators to start step " << step.id().data()
              << ", initiators available = " << r.a << ", initiators needed = " << r.b << "\n";
            break;
        case USER_TASKS:
        case GROUP_TASKS:
        case CLASS_TASKS:
        case CLASS_USER_TASKS:
            t << "max_total_tasks(" << r.a << ") exceeded for ";
            if (r.kind == USER_TASKS)
                t << "user " << name_of(step._user_rec);
            else if (r.kind == GROUP_TASKS)
                t << "group " << name_of(step._group_rec);
            else if (r.kind == CLASS_TASKS)
                t << "class " << name_of(step._class_rec);
            else
                t << "class-user " << class_of(step._user_class_rec) << "-"
                  << user_of(step._user_class_rec);
            // c is this step's own demand here, not a reserved count.
            t << ". " << r.b << " in use, " << r.c << " needed for this step.\n";
            break;
        case FLOATING:
            t << "Floating resources allow " << r.a << " tasks now, " << r.b
              << " needed for this step.\n";
            break;
        // Reached when a record holds a closing line but no refusal.
        case NONE:
            break;
    }
    return t.str();
}

string GlobalReasons::closing() const {
    ReasonText t;
    // The flag decides, not the numbers: close(0, 0) is a real result and prints both zeros.
    if (_r != nullptr && _r->closed)
        t << "Global resources could not meet the minimum nodes and/or tasks requirements: "
             "maximum possible nodes = "
          << _r->max_nodes << ", max possible tasks = " << _r->max_tasks << "\n";
    return t.str();
}

string GlobalReasons::text(const cmStep &step) const {
    string out = refusal(step);
    out += closing();
    return out;
}

GlobalReasons GlobalReasons::kept() const {
    GlobalReasons out;
    if (empty()) return out;
    // The holder changes its own record in place at its next check, so that one is copied. A kept
    // record never changes, so the pointer is enough. out._own stays false either way, which makes
    // later assignments share the record and the first change copy it.
    if (_own)
        out._r = std::make_shared<Record>(*_r);
    else
        out._r = _r;
    return out;
}
