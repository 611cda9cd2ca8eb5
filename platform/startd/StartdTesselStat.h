// The startd's answer to the workload statistics query (QueryTesselStat,
// 190; the wire form is in coremz/model/TesselStat.h): the figures of the
// steps asked that run here, taken from the processes of each step's
// starter session (CPU time, resident and virtual memory with their high
// water, huge-page memory).
//
// Only an authenticated connection is answered (else the ending -17).
// ENFORCED_CONSUMABLES in the configuration lists the consumable resources
// the cluster enforces; when it is empty the answer is code 3 and no
// figures. A step asked that does not run here gives code 2 and no
// figures.
#ifndef STARTD_STARTDTESSELSTAT_H
#define STARTD_STARTDTESSELSTAT_H

#include <sys/types.h>

#include "coremz/net/InboundTransAction.h"

class CommandTable;
class TesselStat;

class QueryTesselStatInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;

  private:
    int finish(int ending);
};

// Fills the figures of the processes of session sid (the starter itself
// left out); started is when the step was dispatched, for the CPU share.
void tesselFigures(pid_t sid, int64_t started, TesselStat &stat);

void registerStartdTesselStat(CommandTable *table);

#endif
