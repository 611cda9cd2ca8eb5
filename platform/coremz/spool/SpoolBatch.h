// A batch of spool changes made by one thread and made durable together.
//
// While a batch is open on a thread, a spool write there that would wait for
// its own sync (a job queue change, a history record) leaves its sync with the
// batch instead and returns at once; commit() then runs each file's sync once,
// the latest one registered for it covering the earlier ones, and after that
// the actions that must not happen before the changes are on disk (an answer,
// a report to a peer, the removal of a job whose history was just written).
// A handler that carries out many orders in a row opens a batch around them
// and commits it before it answers any of them.
//
// Batches nest: an inner one joins the thread's open batch, and only the
// outermost commits when it goes out of scope. commit() may be called on any
// of them and makes everything registered so far durable.
#ifndef COREMZ_SPOOLBATCH_H
#define COREMZ_SPOOLBATCH_H

#include <functional>
#include <vector>

class SpoolBatch {
  public:
    // A file's sync: 0 or an errno value. With yield the caller's
    // process-wide control may be given up while it waits.
    typedef std::function<int(bool yield)> Sync;

    SpoolBatch();
    ~SpoolBatch();
    SpoolBatch(const SpoolBatch &) = delete;
    SpoolBatch &operator=(const SpoolBatch &) = delete;

    // Runs the syncs registered so far (each file once), then the actions
    // registered so far, in the order they came, outside the batch (what
    // they write they sync themselves); the actions run also when a sync
    // failed (each writer logged its own failure, as it would have without
    // the batch). 0 or the errno value of the first failed sync.
    int commit(bool yield = false);

    // Whether a batch is open on this thread.
    static bool open();
    // Leaves the sync of the file named by key with this thread's batch,
    // replacing one registered for the same key; false (nothing kept) when
    // no batch is open, and the caller syncs itself. The syncs run in the
    // order of their last registration, so a file whose records refer to
    // another file's (the job queue's step marked as written to the history)
    // is synced after that file when it was written after it.
    static bool defer(const void *key, Sync sync);
    // Runs action after the open batch's syncs, or at once when none is open.
    static void afterCommit(std::function<void()> action);

    // Syncs registered (after replacement) and actions waiting.
    static size_t pendingSyncs();
    static size_t pendingActions();

    struct State;

  private:
    State *_state;
    bool _outer = false;
};

#endif
