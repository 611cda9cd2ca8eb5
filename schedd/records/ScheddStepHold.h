// A step record's own lock (ScheddStep::Lock / ShareLock / UnLock) that is
// given back with its scope, on every way out; the record writes its own
// trace lines (a record without a step writes its null-step line and holds
// nothing, as by hand). The hold keeps no reference: the caller keeps the
// record.
//
//     ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);   // Lock
//     ...
//     hold.release();                                            // UnLock
#ifndef SCHEDD_SCHEDDSTEPHOLD_H
#define SCHEDD_SCHEDDSTEPHOLD_H

#include "schedd/records/ScheddStep.h"

class ScheddStepHold {
  public:
    enum Mode { READ, WRITE };
    // A null record is held as nothing (for the callers whose record may
    // be missing).
    ScheddStepHold(ScheddStep *record, Mode mode, const char *label)
        : _record(record), _label(label) {
        if (!_record) return;
        if (mode == WRITE)
            _record->Lock(_label);
        else
            _record->ShareLock(_label);
        _held = true;
    }
    ~ScheddStepHold() { release(); }

    ScheddStepHold(const ScheddStepHold &) = delete;
    ScheddStepHold &operator=(const ScheddStepHold &) = delete;

    // Gives the lock up before the end of the scope; nothing when not held.
    void release() {
        if (!_held) return;
        _held = false;
        _record->UnLock(_label);
    }

  private:
    ScheddStep *_record;
    const char *_label;
    bool _held = false;
};

#endif
