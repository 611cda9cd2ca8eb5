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
#include "schedd/records/ScheddRecordHold.h"

using ScheddStepHold = ScheddRecordHold<ScheddStep>;

#endif
