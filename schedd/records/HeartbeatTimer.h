// The heartbeat of an interactive job's API client: the job record owns
// one per interactive job. Each interval it connects to the client's port
// on the job's submit host (three tries, 1 and then 2 seconds apart); when
// the client does not answer the third, the job is completed by force on a
// thread of its own, as the client's completion command would. The
// interval starts at API_HEARTBEAT_INTERVAL seconds (60 by default) and
// backs off after the 14th, 29th and 41st check: to 2, 5 and then 10
// minutes, where it stays.
#ifndef SCHEDD_HEARTBEATTIMER_H
#define SCHEDD_HEARTBEATTIMER_H

#include <cstdint>

#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/string.h"

class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
  public:
    explicit HeartbeatTimer(ScheddJob *job);
    ~HeartbeatTimer() override;

    void IntervalAction() override;
    // One check of the client; true when it answered one of the tries.
    virtual bool connectToAPI();
    // The forced completion, on its own thread: args are a copied job id
    // (freed here) and the queued time.
    static void forceCompleteThread(void *jobId, void *queuedTime);

    // The interval the job record starts the timer with, in milliseconds.
    static int firstInterval();
    // The interval after check number beats (from 1), or 0 to keep the
    // one in force.
    static int intervalAfter(int beats);

    const string &jobId() const { return _job_id; }
    int beatCount() const { return _beat_count; }
    bool hasClient() const { return _has_client; }

  private:
    string _job_id;
    int64_t _queued_time = 0;
    int _client_port = -1;
    string _client_host;
    bool _has_client = false;
    int _beat_count = 1;
};

#endif
