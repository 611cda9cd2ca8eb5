// The negotiator's form of a checkpoint update: while a step checkpoints it
// is off the wall-clock queues, and its end times move by the time the
// checkpoint took.
#ifndef CM_CMCKPTUPDATEDATA_H
#define CM_CMCKPTUPDATEDATA_H

#include "coremz/model/CkptUpdateData.h"

class CmCkptUpdateData : public CkptUpdateData {
  public:
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
};

#endif
