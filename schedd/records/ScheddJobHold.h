// A job record's own lock (ScheddJob::Lock / ShareLock / UnLock) that is
// given back with its scope, on every way out; the record writes its own
// trace lines. The hold keeps no reference: the caller keeps the record.
//
//     ScheddJobHold hold(record, ScheddJobHold::READ, sig);   // ShareLock
//     if (!record->job()) return;                             // UnLock
#ifndef SCHEDD_SCHEDDJOBHOLD_H
#define SCHEDD_SCHEDDJOBHOLD_H

#include "schedd/records/ScheddJob.h"

class ScheddJobHold {
  public:
    enum Mode { READ, WRITE };
    ScheddJobHold(ScheddJob *record, Mode mode, const char *label)
        : _record(record), _label(label) {
        if (mode == WRITE)
            _record->Lock(_label);
        else
            _record->ShareLock(_label);
        _held = true;
    }
    ~ScheddJobHold() { release(); }

    ScheddJobHold(const ScheddJobHold &) = delete;
    ScheddJobHold &operator=(const ScheddJobHold &) = delete;

    // Gives the lock up before the end of the scope; nothing when not held.
    void release() {
        if (!_held) return;
        _held = false;
        _record->UnLock(_label);
    }

  private:
    ScheddJob *_record;
    const char *_label;
    bool _held = false;
};

#endif
