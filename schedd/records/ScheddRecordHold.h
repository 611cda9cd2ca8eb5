// The scope hold of a schedd record's own lock (Lock or ShareLock, then
// UnLock with the same label), given back once on every way out; the record
// writes its own trace lines. The hold keeps no reference: the caller keeps
// the record. ScheddStepHold and ScheddJobHold are its two forms.
#ifndef SCHEDD_SCHEDDRECORDHOLD_H
#define SCHEDD_SCHEDDRECORDHOLD_H

#include "coremz/runtime/PairHold.h"

template <class Record>
using ScheddRecordLock = ReadWriteCalls<Record, &Record::Lock, &Record::ShareLock, &Record::UnLock>;

// release() gives the lock up before the end of the scope; nothing when not
// held. A null record is held as nothing.
template <class Record>
class ScheddRecordHold : public PairHold<Record, ScheddRecordLock<Record>> {
  public:
    enum Mode { READ, WRITE };
    ScheddRecordHold(Record *record, Mode mode, const char *label)
        : PairHold<Record, ScheddRecordLock<Record>>(record, label, mode == WRITE) {}
};

#endif
