// The step reports as the folders below the daemon reach them: a step's
// state told to this cluster's central manager or a peer cluster's (and a
// step's change to its job's API client), and the queues the reports and
// the job notices go on.
// The daemon object implements it (schedd/daemon/QdDaemon.h describes each
// operation).
#ifndef SCHEDD_SCHEDDCMREPORTS_H
#define SCHEDD_SCHEDDCMREPORTS_H

#include "coremz/model/Step.h"
#include "coremz/runtime/string.h"
#include "schedd/context/ScheddCurrent.h"

class JobStatusOutboundTransaction;
class MzMCluster;
class OutboundTransAction;
class ScheddStep;

// current(): the reports of the schedd's daemon while it lives, else null.
class ScheddCmReports : public ScheddCurrent<ScheddCmReports> {
  public:
    virtual ~ScheddCmReports() = default;

    // The report of the state (cluster null: the local central manager).
    virtual void tellCM(ScheddStep *record, int state, MzMCluster *cluster = nullptr) = 0;
    // Completed only, with the completion code.
    virtual void tellCM(ScheddStep *record, int state, int completion, MzMCluster *cluster) = 0;
    // Rejected only, with the rejecting machine's name.
    virtual void tellCM(ScheddStep *record, int state, const string &machine,
                        MzMCluster *cluster) = 0;
    // Running only, local only.
    virtual void tellCM(ScheddStep *record, int state, Step::StepState other) = 0;
    // The report of the state to each peer cluster of a scale-across step.
    virtual void tellClusterCMs(ScheddStep *record, int state) = 0;
    // The step's change to its job's API client (an interactive job's).
    virtual void tellAPI(ScheddStep *record) = 0;
    // Counts, logs and queues a local report.
    virtual void doTellCM(OutboundTransAction *tx, ScheddStep *record, int state) = 0;
    // Queues the reset notice (after which the central manager asks for
    // every job again); non-zero when queued. held_jobs_mark: a notice
    // that only asks that the negotiator ask for every job held here, made
    // after the job notices' link failed when the negotiator had asked that
    // many times (ResetCMOutboundTransaction); -1 for any other notice.
    virtual int resetCM(int64_t held_jobs_mark = -1) = 0;
    // A job notice onto the CM update queue; non-zero when queued.
    virtual int queueJobUpdateToNegotiator(OutboundTransAction *tx, bool joinable = false) = 0;
    // A step report in the open group of reports; non-zero when queued.
    virtual int queueStepReport(JobStatusOutboundTransaction *report) = 0;
};

#endif
