// Why the cluster-wide limits passed a step over at its last check, kept
// as what the check found (which limit, its numbers), not as text.
//
// Every idle step that cannot start is checked at every cycle and at every
// event of a top-dog search, while the text is read only by the log lines
// that are on and by whoever asks for it: text() formats it then, with the
// names (the step's id, its records' and its schedd's) as the step has
// them. A check keeps at most one refusal and the closing line with the
// most nodes and tasks the limits leave. A step that was never refused
// holds one pointer; the record, once made, is kept for the next checks.
//
// The steps of one shape that a pass refuses alike hold one record: kept()
// gives a record no holder ever changes, and every holder given it (by
// assignment) reads that record until its own next check, whose first
// change gives the holder a record of its own. A record of its own is
// never shared: assigning from such a holder copies it.
#ifndef CM_GLOBALREASONS_H
#define CM_GLOBALREASONS_H

#include <cstdint>
#include <memory>

#include "coremz/runtime/string.h"

class cmStep;

class GlobalReasons {
  public:
    enum Kind : uint8_t {
        NONE = 0,
        SCHEDD_UNAVAILABLE,  // the step's schedd is down
        NO_WALL_CLOCK,       // no wall-clock limit
        SCHEDD_JOBS,         // max_jobs_scheduled of the schedd: limit, running, reserved
        USER_JOBS,           // maxjobs of the user: limit, running, reserved
        GROUP_JOBS,          // of the group
        CLASS_USER_JOBS,     // of the class-user record
        CLASS_JOBS,          // of the class
        MACHINES,            // class machines: available, needed
        INITIATORS,          // class initiators: available, needed
        USER_TASKS,          // max_total_tasks of the user: limit, in use, needed
        GROUP_TASKS,         // of the group
        CLASS_TASKS,         // of the class
        CLASS_USER_TASKS,    // of the class-user record
        FLOATING,            // floating resources: tasks allowed, needed
    };

    GlobalReasons() = default;
    GlobalReasons(const GlobalReasons &o) { *this = o; }
    GlobalReasons &operator=(const GlobalReasons &o) {
        if (this == &o) return *this;
        if (o.empty()) {
            clear();
        } else if (!o._own) {
            // A kept record: held as it is, never changed in place.
            _r = o._r;
            _own = false;
        } else {
            record() = *o._r;
        }
        return *this;
    }

    // The same refusal as a record no holder changes, for holders to share
    // (empty when this is).
    GlobalReasons kept() const;
    // Whether the two hold one record (two empty holders do not).
    bool sharedWith(const GlobalReasons &o) const { return _r != nullptr && _r == o._r; }

    bool empty() const { return _r == nullptr || (_r->kind == NONE && !_r->closed); }
    void clear() {
        if (_own)
            *_r = Record();
        else
            _r.reset();
    }
    // The refusal of a check (a later one of the same check replaces it).
    void refuse(Kind kind, int a = 0, int b = 0, int c = 0) {
        Record &r = record();
        r.kind = kind;
        r.a = a;
        r.b = b;
        r.c = c;
    }
    // The closing line: the most nodes and tasks the limits leave.
    void close(int max_nodes, int max_tasks) {
        Record &r = record();
        r.closed = true;
        r.max_nodes = max_nodes;
        r.max_tasks = max_tasks;
    }

    // The refusal's line and the closing line, as the log shows them.
    string text(const cmStep &step) const;
    // The refusal's line alone ("" when there is none).
    string refusal(const cmStep &step) const;
    // The closing line alone ("" when there is none).
    string closing() const;

  private:
    struct Record {
        Kind kind = NONE;
        bool closed = false;
        int a = 0, b = 0, c = 0;
        int max_nodes = 0, max_tasks = 0;
    };
    // The record to change: the holder's own, made (from the kept one it
    // holds, if any) when it has none.
    Record &record() {
        if (!_own) {
            _r = _r != nullptr ? std::make_shared<Record>(*_r) : std::make_shared<Record>();
            _own = true;
        }
        return *_r;
    }

    // Null, the holder's own record (_own), or a kept one that no holder
    // changes.
    std::shared_ptr<Record> _r;
    bool _own = false;
};

#endif
