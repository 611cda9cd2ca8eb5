// What a step's vector map found per machine (by machine index: the tasks
// a machine can take, or a code for why it takes none), held copy-on-write.
//
// The steps of one shape, and the steps passed over with one refusal, are
// left the map of the step their map or check was made for: a copy shares
// that step's entries, and a holder that writes (the vector map made again,
// the placement marking a machine it met) gets entries of its own first.
// Every holder reads and writes under its step's lock; the entries one
// holder shares are never written while another holds them.
#ifndef CM_STATE_CMSTEPNODEMAP_H
#define CM_STATE_CMSTEPNODEMAP_H

#include <cstddef>
#include <memory>

#include "util/IndexRunMap.h"

class cmStepNodeMap {
  public:
    using const_iterator = IndexRunMap::const_iterator;

    cmStepNodeMap() = default;

    // ---- reading
    bool lookup(int key, int &value) const { return _map != nullptr && _map->lookup(key, value); }
    const_iterator find(int key) const { return _map != nullptr ? _map->find(key) : end(); }
    const_iterator end() const { return const_iterator(); }
    size_t count(int key) const { return _map != nullptr ? _map->count(key) : 0; }
    size_t size() const { return _map != nullptr ? _map->size() : 0; }
    bool empty() const { return size() == 0; }
    template <class F>
    void for_each(F &&f) const {
        if (_map != nullptr) _map->for_each(f);
    }
    friend bool operator==(const cmStepNodeMap &a, const cmStepNodeMap &b) {
        if (a._map == b._map) return true;
        if (a.empty() || b.empty()) return a.empty() && b.empty();
        return *a._map == *b._map;
    }
    friend bool operator!=(const cmStepNodeMap &a, const cmStepNodeMap &b) { return !(a == b); }
    // Whether this map holds the same entries as other, not a copy of them.
    bool sharedWith(const cmStepNodeMap &other) const {
        return _map != nullptr && _map == other._map;
    }

    // ---- writing (the entries made this holder's own first)
    IndexRunMap::reference operator[](int key) { return own()[key]; }
    void set(int key, int value) { own().set(key, value); }
    // Drops this holder's entries (another holder keeps its own).
    void clear() { _map.reset(); }

  private:
    IndexRunMap &own() {
        if (_map == nullptr)
            _map = std::make_shared<IndexRunMap>();
        else if (_map.use_count() > 1)
            _map = std::make_shared<IndexRunMap>(*_map);
        return *_map;
    }
    std::shared_ptr<IndexRunMap> _map;
};

#endif
