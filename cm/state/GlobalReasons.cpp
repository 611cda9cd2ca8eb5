#include "cm/state/GlobalReasons.h"

#include <charconv>
#include <cstring>
#include <string>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"

namespace {

// A line put together from its pieces: the text printf's %s and %d would
// give, without parsing a format (a refused step's line is made at every
// check that keeps a schedule result). Names are copied as they are, never
// read as formats; a null one reads "(null)", as printf gives it.
class Line {
  public:
    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    Line &operator<<(const char *s) {
        if (s == nullptr) s = "(null)";
        append(s, std::strlen(s));
        return *this;
    }
    Line &operator<<(int n) {
        char buf[16];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
        append(buf, static_cast<size_t>(r.ptr - buf));
        return *this;
    }
    string take() const {
        return _long.empty() ? string(_inline, static_cast<int>(_used))
                             : string(_long.data(), static_cast<int>(_long.size()));
    }

  private:
    // Put together in place, on the heap only past this size.
    static constexpr size_t INLINE_SIZE = 240;
    void append(const char *s, size_t n) {
        if (_long.empty() && _used + n <= INLINE_SIZE) {
            std::memcpy(_inline + _used, s, n);
            _used += n;
            return;
        }
        if (_long.empty()) _long.assign(_inline, _used);
        _long.append(s, n);
    }
    size_t _used = 0;
    char _inline[INLINE_SIZE];
    std::string _long;
};

const char *name_of(const UserGroupRec *r) { return r != nullptr ? r->name : nullptr; }
const char *name_of(const ClassRec *r) { return r != nullptr ? r->name : nullptr; }
const char *class_of(const AuxClassRec *a) { return a != nullptr ? a->className() : nullptr; }
const char *user_of(const AuxClassRec *a) { return a != nullptr ? a->userName() : nullptr; }

}  // namespace

string GlobalReasons::refusal(const cmStep &step) const {
    Line t;
    if (_r == nullptr) return t.take();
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
            t << ". " << r.b << " in use, " << r.c << " needed for this step.\n";
            break;
        case FLOATING:
            t << "Floating resources allow " << r.a << " tasks now, " << r.b
              << " needed for this step.\n";
            break;
        case NONE:
            break;
    }
    return t.take();
}

string GlobalReasons::closing() const {
    Line t;
    if (_r != nullptr && _r->closed)
        t << "Global resources could not meet the minimum nodes and/or tasks requirements: "
             "maximum possible nodes = "
          << _r->max_nodes << ", max possible tasks = " << _r->max_tasks << "\n";
    return t.take();
}

string GlobalReasons::text(const cmStep &step) const {
    string out = refusal(step);
    out += closing();
    return out;
}
