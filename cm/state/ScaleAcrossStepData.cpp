/*
 * Keeps, for one step, tables of clusters with a state each and a queue of MetaData to hand out. A
 * cluster marked SENT is pending until a post moves it to RECEIVED, back to NOT_SENT or to
 * TIMEOUT, or until timeout() marks it TIMEOUT. Each post also wakes the thread in wait(),
 * whichever cluster it was for. An entry holds a reference on its cluster as long as it exists.
 */
#include "cm/state/ScaleAcrossStepData.h"

#include <string>

#include "cm/state/AccumulatorRelease.h"
#include "cm/state/MetaData.h"
#include "cm/state/cmStep.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

const char *ScaleAcross::state_name(int s) {
    switch (s) {
        case NOT_SENT:
            return "NOT_SENT";
        case SENT:
            return "SENT";
        case RECEIVED:
            return "RECEIVED";
        case TIMEOUT:
            return "TIMEOUT";
        // A cluster without an entry is passed as -1 and ends up here, so its first change to SENT
        // is logged as NOT_FOUND->SENT.
        default:
            return "NOT_FOUND";
    }
}

// ---- StepCluster

StepCluster::StepCluster(MzMCluster *c, ScaleAcross::ArrivalState s) : cluster(c), state(s) {
    // The reference keeps the cluster's address from being reused while the entry lives, so
    // entry() can compare bare pointers.
    if (cluster != nullptr) cluster->get_ref(__PRETTY_FUNCTION__);
}

StepCluster::~StepCluster() {
    if (cluster != nullptr) cluster->rel_ref(__PRETTY_FUNCTION__);
}

// ---- ScaleAcrossClusterStates

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore *lock, Event *event, Timer *timer,
                                                   const string &name)
    : _lock(lock), _event(event), _timer(timer), _name(name) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() {
    for (StepCluster *e : _clusters) delete e;
    _clusters.clear();
}

StepCluster *ScaleAcrossClusterStates::entry(MzMCluster *cluster) const {
    for (StepCluster *e : _clusters)
        if (e->cluster == cluster) return e;
    return nullptr;
}

int ScaleAcrossClusterStates::stateOf(MzMCluster *cluster) const {
    StepCluster *e = entry(cluster);
    return e != nullptr ? int(e->state) : -1;
}

void ScaleAcrossClusterStates::log_change(MzMCluster *cluster, int from, int to) const {
    dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _name.data(),
             cluster != nullptr ? cluster->name().data() : "", ScaleAcross::state_name(from),
             ScaleAcross::state_name(to));
}

void ScaleAcrossClusterStates::state(MzMCluster *cluster, ScaleAcross::ArrivalState s) {
    // With null refused, no entry added here lacks a cluster; timeout() and clusterNames() rely on
    // that and use e->cluster untested.
    if (cluster == nullptr) return;
    StepCluster *e = entry(cluster);
    if (e == nullptr) {
        _clusters.push_back(new StepCluster(cluster, s));
        log_change(cluster, -1, s);
        return;
    }
    if (!(e->state == ScaleAcross::NOT_SENT && s == ScaleAcross::NOT_SENT))
        log_change(cluster, e->state, s);
    e->state = s;
}

void ScaleAcrossClusterStates::clear() {
    for (StepCluster *e : _clusters) delete e;
    _clusters.clear();
}

void ScaleAcrossClusterStates::write(StepCluster *e, ScaleAcross::ArrivalState s) {
    if (e == nullptr) return;
    log_change(e->cluster, e->state, s);
    e->state = s;
}

void ScaleAcrossClusterStates::post_event() {
    if (_event == nullptr) return;
    // The test and the post share the event's lock, so two posts arriving together cannot both
    // find it unposted.
    PlainHold hold(_event->lock(), PlainHold::WRITE);
    if (!_event->posted()) _event->do_post(0);
}

// Common body of the three posts: on_sent is the new state of a cluster still SENT, on_timeout
// that of one already TIMEOUT (negative: left as it is). An answer after the time-out thus still
// counts, as post() turns TIMEOUT into RECEIVED. A null cluster changes no state and only wakes
// the waiter.
void ScaleAcrossClusterStates::post_as(MzMCluster *cluster, const char *op,
                                       ScaleAcross::ArrivalState on_sent, int on_timeout) {
    if (cluster == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s\n", op, _name.data());
        post_event();
        return;
    }
    StepCluster *e = entry(cluster);
    int was = e != nullptr ? int(e->state) : -1;
    if (was == ScaleAcross::SENT) {
        dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s\n", op, _name.data());
        log_change(cluster, was, on_sent);
        e->state = on_sent;
    } else if (was == ScaleAcross::TIMEOUT && on_timeout >= 0) {
        dprintfx(D_FULLDEBUG,
                 on_timeout == ScaleAcross::RECEIVED ? "SA: %s(), wake up %s after timeout\n"
                                                     : "SA: %s(), wake up %s\n",
                 op, _name.data());
        if (on_timeout != was) log_change(cluster, was, on_timeout);
        e->state = ScaleAcross::ArrivalState(on_timeout);
    } else {
        // Also reached when the cluster has no entry: e is then null and must not be used here.
        dprintfx(D_FULLDEBUG,
                 "SA: %s(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n", op,
                 _name.data(), ScaleAcross::state_name(was));
    }
    post_event();
}

void ScaleAcrossClusterStates::post(MzMCluster *cluster) {
    post_as(cluster, "post", ScaleAcross::RECEIVED, ScaleAcross::RECEIVED);
}

void ScaleAcrossClusterStates::postRetry(MzMCluster *cluster) {
    // A cluster whose wait ran out is sent to again.
    post_as(cluster, "postRetry", ScaleAcross::NOT_SENT, ScaleAcross::NOT_SENT);
}

void ScaleAcrossClusterStates::postFailure(MzMCluster *cluster) {
    post_as(cluster, "postFailure", ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT);
}

// A wake-up stands for a post, not for all answers: with two clusters SENT, a post for the first
// ends the wait while isPending() is still true.
void ScaleAcrossClusterStates::wait() {
    // The timer counts milliseconds; the line tells whole seconds, a part
    // of one counting as one.
    const int left_ms = _timer != nullptr ? _timer->get_remaining_time() : 0;
    // 1500 ms is told as 2 seconds, 2000 ms also as 2.
    dprintfx(D_FULLDEBUG, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n",
             _name.data(), left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0));
    if (_event == nullptr) return;
    // Copied to the stack because no member may be touched once the wait has returned -1.
    std::string name = _name.data();
    // Gives up the process-wide control for the wait, when held. -1: the
    // step's data (this table with it) was destroyed while waiting.
    if (_event->wait() == -1) {
        dprintfx(D_FULLDEBUG, "SA: wait(), woke up %s: its data is gone\n", name.c_str());
        return;
    }
    // Cleared so that post_event(), which skips an event already posted, can post again for the
    // next wait().
    _event->reset();
    dprintfx(D_FULLDEBUG, "SA: wait(), woke up %s\n", name.c_str());
}

void ScaleAcrossClusterStates::timeout() {
    std::vector<MzMCluster *> down;
    {
        MZ_WRITE_HOLD(hold, *_lock, "_scale_across_lock");
        for (StepCluster *e : _clusters) {
            if (e->state != ScaleAcross::SENT) continue;
            log_change(e->cluster, e->state, ScaleAcross::TIMEOUT);
            e->state = ScaleAcross::TIMEOUT;
            // Taken before the lock is let go: after that the entry may be deleted, and its own
            // reference with it, while down still lists the cluster.
            e->cluster->get_ref(__PRETTY_FUNCTION__);
            down.push_back(e->cluster);
        }
    }
    // The down threads are started without the table's lock: the down
    // handling takes the steps' locks itself.
    for (MzMCluster *c : down) {
        if (MzNetProcess::theMzNetProcess != nullptr)
            MzNetProcess::theMzNetProcess->startClusterDownThread(c);
        c->rel_ref(__PRETTY_FUNCTION__);
    }
}

bool ScaleAcrossClusterStates::isPending() {
    MZ_READ_HOLD(hold, *_lock, "_scale_across_lock");
    for (StepCluster *e : _clusters)
        if (e->state == ScaleAcross::SENT) return true;
    return false;
}

void ScaleAcrossClusterStates::clusterNames(std::vector<string> &out) const {
    for (StepCluster *e : _clusters) out.push_back(e->cluster->name());
}

// ---- ScaleAcrossStepData

bool arm_scale_across_timer(Timer &timer, Event &event, int ms, const string &name,
                            uint64_t log_flags) {
    const int rc = timer.enable(ms, &event);
    if (rc == 1) {
        dprintfx(log_flags, "SA: Timer started for %s. Will timeout in %d seconds\n", name.data(),
                 ms / 1000);
        return true;
    }
    // Armed by an earlier round: it keeps its time.
    if (timer.armed()) {
        // Asking for 5000 ms while an earlier arming has 2000 ms left keeps the 2000, and still
        // returns true because a timer runs.
        dprintfx(log_flags, "SA: Timer for %s already runs.\n", name.data());
        return true;
    }
    if (rc == 0) {
        dprintfx(log_flags, "SA: No timer for %s: a time-out of %d ms.\n", name.data(), ms);
        return false;
    }
    dprintfx(D_ALWAYS,
             "SA: Cannot arm the timer for %s; it is taken as timed out, and the next arming "
             "tries again.\n",
             name.data());
    return false;
}

// Both tables get the same lock, event and timer, so a post to either wakes the same waiter. The
// step must outlive this object: its lock is kept by address and popMetaData() reaches it through
// _step.
ScaleAcrossStepData::ScaleAcrossStepData(cmStep *s)
    : _step(s),
      _arrival_states(&s->scaleAcrossLock(), &_event, &_timer, s->id()),
      _order_states(&s->scaleAcrossLock(), &_event, &_timer, s->id()) {}

ScaleAcrossStepData::~ScaleAcrossStepData() {
    for (MetaData *m : _pending_meta_data) m->rel_ref(__PRETTY_FUNCTION__);
    _pending_meta_data.clear();
    for (ScaleAcrossLocalAccumulator &a : _local_accumulators) release_accumulator(a.accumulator);
    _local_accumulators.clear();
    // Runs before any member is destroyed, while the timer and the event it may be armed with both
    // still exist.
    _timer.cancel();
    // The event's own destructor posts -1 to a thread still waiting.
}

// Takes over the caller's reference: none is added here, yet the destructor releases one for each
// item still queued.
void ScaleAcrossStepData::pushMetaData(MetaData *m) {
    if (m != nullptr) _pending_meta_data.push_back(m);
}

// Hands out the oldest item with the queue's reference, which is then the caller's to release;
// null when the queue is empty. The table argument selects nothing, as there is one queue for both
// tables.
MetaData *ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates &) {
    MZ_WRITE_HOLD(hold, _step->scaleAcrossLock(), "_scale_across_lock");
    if (_pending_meta_data.empty()) return nullptr;
    MetaData *m = _pending_meta_data.front();
    _pending_meta_data.pop_front();
    return m;
}
