// A job record's own lock (ScheddJob::Lock / ShareLock / UnLock) that is
// given back with its scope, on every way out; the record writes its own
// trace lines. The hold keeps no reference: the caller keeps the record.
//
//     ScheddJobHold hold(record, ScheddJobHold::READ, sig);   // ShareLock
//     if (!record->job()) return;                             // UnLock
#ifndef SCHEDD_SCHEDDJOBHOLD_H
#define SCHEDD_SCHEDDJOBHOLD_H

#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddRecordHold.h"

using ScheddJobHold = ScheddRecordHold<ScheddJob>;

#endif
