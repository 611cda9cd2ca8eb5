// The start order of a step, the payload of the fan-out message that
// carries it to the startds of the step's machines (QdDaemon::
// hierarchicalJobStart). It holds a reference on the step (and, through
// JobStartOrder, on its job) and, for a scale-across step, the name of the
// cluster whose machines it addresses.
//
// A destination that could not be served comes back to reportFailure (on
// this order, or on the one rebuilt from a failure report): failures with
// the release bit (0x20) only give the machine's status back (state 0);
// the first other one rejects the step on its machine by force. A report
// for a step the schedd no longer holds, or for an earlier dispatch of it,
// changes nothing.
#ifndef SCHEDD_SCHEDDJOBSTARTORDER_H
#define SCHEDD_SCHEDDJOBSTARTORDER_H

#include <cstdint>

#include "coremz/model/JobStartOrder.h"

class QdStep;

class ScheddJobStartOrder : public JobStartOrder {
  public:
    explicit ScheddJobStartOrder(int first);
    ~ScheddJobStartOrder() override;

    // The allocation hook installed as JobStartOrder::_allocFcn.
    static JobStartOrder *allocScheddJobStartOrder(int first);

    // Replaces the step (references as for the job), sets the job to the
    // step's job and the step id to the step's.
    void setStep(QdStep *step);
    QdStep *qdStep() const { return _step; }

    // The core order, then, for an order to one cluster of a scale-across
    // step, that cluster's job map and credential map (when present).
    int encode(MzStream &s) override;
    void reportFailure() override;

    string clusterName;

  private:
    QdStep *_step = nullptr;
    // The step's dispatch time when the order was made.
    int64_t _sent_for = 0;
};

#endif
