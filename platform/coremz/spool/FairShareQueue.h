// The fair-share queue: the schedd's fair-share usage records in the full
// routed form, one per user and one per group (a user and a group of the
// same name are two records). The fair-share table reads them back at
// start-up and mirrors its changes here.
#ifndef COREMZ_FAIRSHAREQUEUE_H
#define COREMZ_FAIRSHAREQUEUE_H

#include "coremz/model/FairShareData.h"
#include "coremz/spool/JobQueue.h"

class FairShareQueue : public JobQueue {
  public:
    FairShareQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg)
        : JobQueue(path, flags, mode, callback, arg) {}

    // store writes or replaces a record, eliminate removes it (0 also when
    // it was not stored). Negative with errno on failure; a null record
    // gives EINVAL.
    int store(FairShareData *record);
    int eliminate(FairShareData *record);

    // Calls fn once per stored record with a new object that fn takes over,
    // once every record has read back; -1 (nothing delivered) when one does
    // not. Otherwise the count.
    int scan(int (*fn)(FairShareData *));
};

#endif
