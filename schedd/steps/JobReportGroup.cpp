/*
 * Batches step reports into one outbound transaction and tracks which batch still accepts more.
 * queue() adds a report to the open group or builds and enqueues a new one; executeCommand()
 * closes the group, writes its reports, then reads their answers in the same order. The list holds
 * one reference per report, given back when the report is answered or cancelled or the group is
 * destroyed. Where both locks are needed, open_m is taken before a group's _m.
 */
#include "schedd/steps/JobReportGroup.h"

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"

namespace {

const char *const GROUP_LABEL = "JobReportGroup";
const char *const OPEN_LABEL = "open report group";

// The group reports join; holds one reference while set. A leaf lock:
// nothing else is taken under it but the group's own lock.
std::mutex open_m;
JobReportGroup *open_group = nullptr;

}  // namespace

// The group takes its first report's command, but executeCommand() routes each report under its
// own code, so reports with different codes can share a group.
JobReportGroup::JobReportGroup(JobStatusOutboundTransaction *first)
    : OutboundTransAction(first != nullptr ? first->command() : MZ_CMD_JOB_REMOVED,
                          MZ_SOCKET_STREAM) {
    if (first != nullptr) take(first);
}

JobReportGroup::~JobReportGroup() {
    std::vector<JobStatusOutboundTransaction *> left;
    {
        std::lock_guard<std::mutex> l(_m);
        left.swap(_reports);
    }
    for (JobStatusOutboundTransaction *r : left) r->rel_ref(GROUP_LABEL);
}

// Takes no lock: add() calls it with _m held, the constructor before the group is shared.
void JobReportGroup::take(JobStatusOutboundTransaction *report) {
    report->get_ref(GROUP_LABEL);
    _reports.push_back(report);
}

bool JobReportGroup::add(JobStatusOutboundTransaction *report) {
    if (report == nullptr) return false;
    std::lock_guard<std::mutex> l(_m);
    if (_closed || _reports.size() >= MAX_REPORTS) return false;
    take(report);
    return true;
}

void JobReportGroup::close() {
    std::lock_guard<std::mutex> l(_m);
    _closed = true;
}

size_t JobReportGroup::size() {
    std::lock_guard<std::mutex> l(_m);
    return _reports.size();
}

void JobReportGroup::set_thread_control() { Thread::loseControl(); }

int JobReportGroup::executeCommand(MzStream *stream) {
    _stream = stream;
    std::vector<JobStatusOutboundTransaction *> live;
    {
        std::lock_guard<std::mutex> l(_m);
        // Closed in the same locked section as the copy, so add() cannot append a report that this
        // send would miss; the stream work then runs without _m.
        _closed = true;
        live = _reports;
    }
    if (stream == nullptr) return _result = 0;
    _result = 1;
    if (live.empty()) return _result;
    for (size_t i = 0; i < live.size(); i++) {
        JobStatusOutboundTransaction *r = live[i];
        stream->setRouteFlag(r->routeFlag());
        stream->encode();
        int code = r->command();
        // A failed write returns before any answer is read, so the reports stay listed for the
        // next send.
        if (!stream->route(code) || !r->writeReport(*stream, i + 1 == live.size()))
            return _result = 0;
    }
    size_t answered = 0;
    while (answered < live.size() && live[answered]->readAnswer(*stream)) answered++;
    {
        std::lock_guard<std::mutex> l(_m);
        _reports.erase(_reports.begin(), _reports.begin() + answered);
    }
    for (size_t i = 0; i < answered; i++) live[i]->rel_ref(GROUP_LABEL);
    if (answered < live.size()) _result = 0;
    return _result;
}

void JobReportGroup::cancel() {
    std::vector<JobStatusOutboundTransaction *> left;
    {
        std::lock_guard<std::mutex> l(_m);
        _closed = true;
        left.swap(_reports);
    }
    for (JobStatusOutboundTransaction *r : left) {
        r->cancel();
        r->rel_ref(GROUP_LABEL);
    }
}

int JobReportGroup::queue(JobStatusOutboundTransaction *report,
                          const std::function<int(OutboundTransAction *)> &enqueue) {
    static const char *sig = "int JobReportGroup::queue(JobStatusOutboundTransaction*, ...)";
    if (report == nullptr) return 0;
    JobReportGroup *old = nullptr;
    int queued = 1;
    {
        // Held while the new group is queued, so no other update can come
        // between a report's joining and its group's place on the queue.
        std::lock_guard<std::mutex> l(open_m);
        // add() also refuses when the group is full, so a 257th report starts a new group.
        if (open_group != nullptr && open_group->add(report)) return 1;
        old = open_group;
        open_group = nullptr;
        JobReportGroup *group = new JobReportGroup(report);
        // Keeps the group alive until the end of this block, even if enqueue refuses it.
        group->get_ref(sig);
        queued = enqueue(group);
        if (queued) {
            group->get_ref(OPEN_LABEL);
            open_group = group;
        } else {
            group->close();
        }
        group->rel_ref(sig);
    }
    // Released after open_m is dropped, as this may be the last reference and run the destructor.
    if (old != nullptr) old->rel_ref(OPEN_LABEL);
    return queued;
}

void JobReportGroup::closeOpen() {
    JobReportGroup *drop = nullptr;
    {
        std::lock_guard<std::mutex> l(open_m);
        if (open_group == nullptr) return;
        open_group->close();
        drop = open_group;
        open_group = nullptr;
    }
    drop->rel_ref(OPEN_LABEL);
}
