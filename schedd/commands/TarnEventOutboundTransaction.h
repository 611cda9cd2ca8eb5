// The schedd's event to the API client of an interactive job (code 29):
// the job id, the step id and the step itself, routed under the form the
// client reads (route levels 2 and 8), in one record; the client answers
// one integer whose value is not used. Tried three times in all, then
// dropped.
//
// The client is reached only on the job's submit host as the schedd keeps
// it in the job (a machine of the configuration) and on the job's client
// port (1 to 65535); see apiClientOf.
#ifndef SCHEDD_TARNEVENTOUTBOUNDTRANSACTION_H
#define SCHEDD_TARNEVENTOUTBOUNDTRANSACTION_H

#include "coremz/runtime/string.h"
#include "schedd/fanout/OutboundStepTransAction.h"
#include "schedd/records/ApiClientQueues.h"

class ScheddJob;
class ScheddStep;

class TarnEventOutboundTransaction : public OutboundStepTransAction {
  public:
    // Holds a step reference (the base) and a reference on the step's job
    // record for its life.
    explicit TarnEventOutboundTransaction(ScheddStep *record);
    ~TarnEventOutboundTransaction() override;

    void do_command() override;
    int reInit(int retryCount) override;

    int retries() const { return _retries; }
    enum { MAX_RETRIES = 2 };

  private:
    string _job_id;
    string _host;
    int _port;
    ScheddJob *_job_record;
    int _retries = 0;
};

#endif
