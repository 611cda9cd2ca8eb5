#include "coremz/spool/SpoolBatch.h"

#include <utility>

struct SpoolBatch::State {
    std::vector<std::pair<const void *, Sync>> syncs;
    std::vector<std::function<void()>> actions;
};

namespace {
// The thread's open batch (the outermost one's state), null when none is.
thread_local SpoolBatch::State *open_batch = nullptr;
}  // namespace

SpoolBatch::SpoolBatch() {
    if (open_batch != nullptr) {
        _state = open_batch;
        return;
    }
    _state = new State();
    open_batch = _state;
    _outer = true;
}

SpoolBatch::~SpoolBatch() {
    if (!_outer) return;
    commit();
    open_batch = nullptr;
    delete _state;
}

int SpoolBatch::commit(bool yield) {
    int first = 0;
    std::vector<std::pair<const void *, Sync>> syncs;
    syncs.swap(_state->syncs);
    for (auto &s : syncs) {
        int rc = s.second(yield);
        if (rc != 0 && first == 0) first = rc;
    }
    syncs.clear();
    std::vector<std::function<void()>> actions;
    actions.swap(_state->actions);
    if (actions.empty()) return first;
    // The actions run outside the batch: what they write is synced by its
    // writer, as anywhere else.
    State *held = open_batch;
    open_batch = nullptr;
    for (auto &a : actions) a();
    open_batch = held;
    return first;
}

bool SpoolBatch::open() { return open_batch != nullptr; }

bool SpoolBatch::defer(const void *key, Sync sync) {
    if (open_batch == nullptr) return false;
    State &st = *open_batch;
    // A file registered again goes behind the others: a record that refers
    // to another file's record (a step marked as written to the history) is
    // synced after it when it was written after it.
    for (auto it = st.syncs.begin(); it != st.syncs.end(); ++it)
        if (it->first == key) {
            st.syncs.erase(it);
            break;
        }
    st.syncs.emplace_back(key, std::move(sync));
    return true;
}

void SpoolBatch::afterCommit(std::function<void()> action) {
    if (open_batch == nullptr) {
        action();
        return;
    }
    open_batch->actions.push_back(std::move(action));
}

size_t SpoolBatch::pendingSyncs() { return open_batch ? open_batch->syncs.size() : 0; }

size_t SpoolBatch::pendingActions() { return open_batch ? open_batch->actions.size() : 0; }
