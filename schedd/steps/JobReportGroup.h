// The step reports to the central manager sent as a group on one
// connection: the reports back to back, each with its code and record as a
// single report has them, the last one flushed, then their answers in the
// same order. The central manager answers each report as it reads it, so
// to it the group is what the same reports one after the other would be;
// only the wait for each answer before the next report is gone.
//
// A report joins the open group: the group queued last to the central
// manager's update queue while it is unsent and has room (MAX_REPORTS).
// Any other update queued after it closes it, so a report never overtakes
// an update queued before it (a job's arrival notice before its removal).
// An answered report leaves the group; when the connection fails the
// reports not yet answered stay in it and the group is sent again as a
// single report would be.
#ifndef SCHEDD_JOBREPORTGROUP_H
#define SCHEDD_JOBREPORTGROUP_H

#include <functional>
#include <mutex>
#include <vector>

#include "coremz/net/OutboundTransAction.h"

class JobStatusOutboundTransaction;

class JobReportGroup : public OutboundTransAction {
  public:
    enum { MAX_REPORTS = 256 };

    explicit JobReportGroup(JobStatusOutboundTransaction *first);
    ~JobReportGroup() override;

    // Takes report in (with a reference of its own) while the group has not
    // been sent and has room; false otherwise.
    bool add(JobStatusOutboundTransaction *report);
    // Takes no more reports.
    void close();
    // Reports still in the group.
    size_t size();

    int executeCommand(MzStream *stream) override;
    void do_command() override {}
    // The reports carry copies only: no process-wide control.
    void set_thread_control() override;
    void cancel() override;

    // Queues report to the central manager: in the open group, or in a new
    // group, which enqueue puts on the update queue (non-zero when queued)
    // and which becomes the open one. The caller keeps its reference. 1
    // when queued.
    static int queue(JobStatusOutboundTransaction *report,
                     const std::function<int(OutboundTransAction *)> &enqueue);
    // Closes the open group (an update is about to be queued after it).
    static void closeOpen();

  private:
    void take(JobStatusOutboundTransaction *report);

    std::mutex _m;
    bool _closed = false;  // sent once or cancelled: takes no more reports
    std::vector<JobStatusOutboundTransaction *> _reports;
};

#endif
