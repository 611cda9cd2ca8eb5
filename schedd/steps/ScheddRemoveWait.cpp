/*
 * Gives each removal a deadline. start() registers a wait in a shared set under waits_mutex and
 * gives it a timer and a thread that sleeps on an event. When the timer has run out, the thread
 * calls expired(), which locks the step and forces the removal on machines that have not finished;
 * a cancelled wait skips that. The thread then takes its own entry out of the set, which is how
 * cancelAll() learns that it is done.
 */
#include "schedd/steps/ScheddRemoveWait.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

namespace {

const char *const wait_label = "ScheddRemoveWait";

// Step id and dispatch time together identify a wait, so a step dispatched again can get a new one
// while an old one still runs.
struct RemoveWait {
    ScheddStepOrders *daemon;
    ScheddStep *record;  // the thread's reference
    std::string step_id;
    int64_t dispatch_time;
    int seconds;
    Timer timer;
    Event event;
};

// The waits that run, each until its thread has ended.
std::mutex waits_mutex;
std::condition_variable waits_ended;
std::set<RemoveWait *> &waits() {
    static std::set<RemoveWait *> *w = new std::set<RemoveWait *>();
    return *w;
}

void wait_thread(void *arg) {
    RemoveWait *w = static_cast<RemoveWait *>(arg);
    w->event.wait();
    // A cancelled wait (the schedd ends) does nothing.
    if (w->timer.expired()) ScheddRemoveWait::expired(w->daemon, w->record, w->dispatch_time);
    // Released before the entry is erased: once cancelAll() sees an empty set, no wait thread
    // holds a step reference.
    w->record->rel_stepRef(wait_label);
    std::lock_guard<std::mutex> l(waits_mutex);
    waits().erase(w);
    delete w;
    waits_ended.notify_all();
}

}  // namespace

// Must not be called with a step's lock held: a thread already in expired() needs that lock before
// it can end.
void ScheddRemoveWait::cancelAll() {
    std::unique_lock<std::mutex> l(waits_mutex);
    for (RemoveWait *w : waits()) w->timer.cancel();
    waits_ended.wait(l, [] { return waits().empty(); });
}

// The setting is held between 1 and 86400, so the result lies between 2 and 172800, and its
// milliseconds (172,800,000) still fit an int.
int ScheddRemoveWait::seconds() {
    MzConfig *c = MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
    int wait = c ? c->param_int("STARTER_TERMINATE_WAIT", 120) : 120;
    if (wait < 1) wait = 1;
    if (wait > 24 * 3600) wait = 24 * 3600;
    return 2 * wait;
}

void ScheddRemoveWait::start(ScheddStepOrders *daemon, ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!daemon || !st) return;
    std::string id = record->stepId().data();
    std::unique_lock<std::mutex> l(waits_mutex);
    for (RemoveWait *w : waits())
        if (w->step_id == id && w->dispatch_time == st->dispatch_time) return;  // one runs
    RemoveWait *w = new RemoveWait();
    w->daemon = daemon;
    w->record = record;
    w->step_id = id;
    w->dispatch_time = st->dispatch_time;
    w->seconds = seconds();
    record->get_stepRef(wait_label);
    waits().insert(w);
    int rc = -1;
    if (w->timer.enable(w->seconds * 1000, &w->event) == 1)
        rc = Thread::start(Thread::default_attrs, &wait_thread, w, 0, "Remove wait");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Step %s: Cannot start the wait for its removal.\n",
                 id.c_str());
        w->timer.cancel();
        waits().erase(w);
        l.unlock();
        record->rel_stepRef(wait_label);
        delete w;
        return;
    }
    // waits_mutex is still held, so the thread cannot have deleted w yet, even if its timer has
    // run out.
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s waits at most %d seconds for its machines.\n",
             id.c_str(), w->seconds);
}

void ScheddRemoveWait::expired(ScheddStepOrders *daemon, ScheddStep *record, int64_t dispatchTime) {
    static const char *sig = "void ScheddRemoveWait::expired(QdDaemon*, ScheddStep*, int64_t)";
    record->Lock(sig);
    QdStep *st = record->step();
    // A wait begun for dispatch 999 does nothing to a step now dispatched at 1000.
    if (st && st->state_code == Step::REMOVE_PENDING && st->dispatch_time == dispatchTime) {
        for (int i = 0; i < st->machineCount(); i++) {
            Status *status = nullptr;
            MzMachine *m = st->machineAt(i, &status);
            if (!m || !status || status->isTerminated()) continue;
            dprintfx(D_ALWAYS,
                     "REMOVE_STEP: Step %s: %s has not reported its removal in %d seconds; it "
                     "is removed there by force.\n",
                     record->stepId().data(), m->name().data(), seconds());
            daemon->forceRemoveByMachine(record, m);
        }
    }
    record->UnLock(sig);
}
