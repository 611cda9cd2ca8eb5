// A map from small non-negative integers (machine numbers, say) to int
// values, for maps that are written mostly in rising key order and whose
// neighbouring keys mostly hold equal values.
//
// It keeps runs of consecutive keys with one value: a map of 10,000 keys of
// which whole groups share a value holds a few runs instead of 10,000
// nodes. Writes in rising key order extend or append runs in constant
// time; a write below the last run splits or joins runs in place. When the
// runs would take more room than a plain array over the keys' span, or
// too many writes have come out of order, the map turns into that array
// (the dense form: one int and one presence bit a key) until clear().
//
// The interface is the part of std::map<int, int> its users need: find
// and end (the iterator is read-only and valid until the next write),
// count, operator[] (inserts 0 for a missing key, like the map's; the
// value is read and written through a small reference object), clear,
// size, empty, and equality of contents. Any int key is accepted; the
// dense form's room follows the span between the smallest and largest key.
#ifndef UTIL_INDEXRUNMAP_H
#define UTIL_INDEXRUNMAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class IndexRunMap {
  public:
    // Keys first..last (both included) hold value.
    struct Run {
        int first;
        int last;
        int value;
    };

    // Points at one (key, value) entry, or is end(). Read-only.
    class const_iterator {
      public:
        const_iterator() = default;
        const std::pair<int, int> &operator*() const { return _entry; }
        const std::pair<int, int> *operator->() const { return &_entry; }
        bool operator==(const const_iterator &o) const {
            return _valid == o._valid && (!_valid || _entry.first == o._entry.first);
        }
        bool operator!=(const const_iterator &o) const { return !(*this == o); }

      private:
        friend class IndexRunMap;
        const_iterator(int key, int value) : _entry(key, value), _valid(true) {}
        std::pair<int, int> _entry{0, 0};
        bool _valid = false;
    };
    using iterator = const_iterator;

    // The value of one key through operator[]: reads as an int, assigning
    // writes the map.
    class reference {
      public:
        operator int() const { return _map->value_at(_key); }
        reference &operator=(int v) {
            _map->set(_key, v);
            return *this;
        }
        reference &operator=(const reference &o) { return *this = static_cast<int>(o); }
        reference(const reference &) = default;

      private:
        friend class IndexRunMap;
        reference(IndexRunMap *m, int key) : _map(m), _key(key) {}
        IndexRunMap *_map;
        int _key;
    };

    // Out-of-order writes that change the runs' layout, after which the
    // map turns dense (each costs a move of the runs behind it).
    static constexpr int kOutOfOrderLimit = 256;
    // Up to this many runs the map never turns dense for its size.
    static constexpr size_t kFewRuns = 16;

    IndexRunMap() = default;
    IndexRunMap(const IndexRunMap &o)
        : _runs(o._runs),
          _dense(o._dense ? std::make_unique<Dense>(*o._dense) : nullptr),
          _count(o._count),
          _out_of_order(o._out_of_order) {}
    IndexRunMap(IndexRunMap &&) noexcept = default;
    IndexRunMap &operator=(const IndexRunMap &o) {
        if (this != &o) *this = IndexRunMap(o);
        return *this;
    }
    IndexRunMap &operator=(IndexRunMap &&) noexcept = default;

    // ---- the map-like interface

    const_iterator end() const { return const_iterator(); }
    const_iterator find(int key) const {
        int v = 0;
        return lookup(key, v) ? const_iterator(key, v) : end();
    }
    size_t count(int key) const {
        int v = 0;
        return lookup(key, v) ? 1 : 0;
    }
    reference operator[](int key) {
        if (count(key) == 0) set(key, 0);
        return reference(this, key);
    }
    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    // Drops every entry and the room they took; the map starts as runs.
    void clear() {
        std::vector<Run>().swap(_runs);
        _dense.reset();
        _count = 0;
        _out_of_order = 0;
    }

    // ---- beyond the map's interface

    // The value of key into value; false (value untouched) when absent.
    bool lookup(int key, int &value) const {
        if (_dense) {
            const int64_t i = static_cast<int64_t>(key) - _dense->base;
            if (i < 0 || i >= static_cast<int64_t>(_dense->values.size()) || !_dense->present[i])
                return false;
            value = _dense->values[i];
            return true;
        }
        auto it = run_at_or_after(key);
        if (it == _runs.end() || it->first > key) return false;
        value = it->value;
        return true;
    }
    // Writes value for key (inserted when absent).
    void set(int key, int value) {
        if (_dense)
            set_dense(key, value);
        else
            set_runs(key, value);
    }
    // Calls f(key, value) for every entry in rising key order.
    template <class F>
    void for_each(F &&f) const {
        if (_dense) {
            for (size_t i = 0; i < _dense->values.size(); i++)
                if (_dense->present[i])
                    f(static_cast<int>(_dense->base + static_cast<int64_t>(i)), _dense->values[i]);
            return;
        }
        for (const Run &r : _runs)
            for (int64_t k = r.first; k <= r.last; k++) f(static_cast<int>(k), r.value);
    }
    bool dense() const { return _dense != nullptr; }
    // The runs (empty in the dense form).
    const std::vector<Run> &runs() const { return _runs; }
    // The heap room held, in bytes.
    size_t heap_bytes() const {
        size_t n = _runs.capacity() * sizeof(Run);
        if (_dense)
            n += sizeof(Dense) + _dense->values.capacity() * sizeof(int) +
                 _dense->present.capacity() / 8;
        return n;
    }

    friend bool operator==(const IndexRunMap &a, const IndexRunMap &b) {
        if (a.size() != b.size()) return false;
        bool same = true;
        a.for_each([&](int k, int v) {
            int w = 0;
            if (same && (!b.lookup(k, w) || w != v)) same = false;
        });
        return same;
    }
    friend bool operator!=(const IndexRunMap &a, const IndexRunMap &b) { return !(a == b); }

  private:
    int value_at(int key) const {
        int v = 0;
        lookup(key, v);
        return v;
    }
    // The first run whose last key is at or after key.
    std::vector<Run>::const_iterator run_at_or_after(int key) const {
        return std::lower_bound(_runs.begin(), _runs.end(), key,
                                [](const Run &r, int k) { return r.last < k; });
    }
    static bool adjacent(const Run &a, const Run &b) {
        return static_cast<int64_t>(a.last) + 1 == b.first;
    }
    // Joins run i with its neighbours where they touch and hold its value.
    void join_at(size_t i) {
        if (i + 1 < _runs.size() && adjacent(_runs[i], _runs[i + 1]) &&
            _runs[i].value == _runs[i + 1].value) {
            _runs[i].last = _runs[i + 1].last;
            _runs.erase(_runs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        if (i > 0 && adjacent(_runs[i - 1], _runs[i]) && _runs[i - 1].value == _runs[i].value) {
            _runs[i - 1].last = _runs[i].last;
            _runs.erase(_runs.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    void set_runs(int key, int value) {
        if (_runs.empty() || key > _runs.back().last) {
            // In order: extend the last run or start one.
            if (!_runs.empty() && static_cast<int64_t>(_runs.back().last) + 1 == key &&
                _runs.back().value == value)
                _runs.back().last = key;
            else
                _runs.push_back({key, key, value});
            _count++;
            densify_if_smaller();
            return;
        }
        const size_t i = static_cast<size_t>(run_at_or_after(key) - _runs.begin());
        Run &r = _runs[i];
        const auto at = _runs.begin() + static_cast<std::ptrdiff_t>(i);
        if (r.first > key) {
            // A key between runs (or before the first).
            _runs.insert(at, {key, key, value});
            _count++;
            join_at(i);
        } else if (r.value == value) {
            return;
        } else if (r.first == r.last) {
            r.value = value;
            join_at(i);
        } else if (key == r.first) {
            r.first = key + 1;
            _runs.insert(at, {key, key, value});
            join_at(i);
        } else if (key == r.last) {
            r.last = key - 1;
            _runs.insert(at + 1, {key, key, value});
            join_at(i + 1);
        } else {
            const Run tail{key + 1, r.last, r.value};
            r.last = key - 1;
            _runs.insert(at + 1, {{key, key, value}, tail});
        }
        if (++_out_of_order > kOutOfOrderLimit) {
            make_dense();
            return;
        }
        densify_if_smaller();
    }
    // The array's room for the keys' span now, in bytes.
    size_t dense_bytes() const {
        if (_runs.empty()) return 0;
        const uint64_t span =
            static_cast<uint64_t>(static_cast<int64_t>(_runs.back().last) - _runs.front().first) +
            1;
        return static_cast<size_t>(span * sizeof(int) + span / 8);
    }
    // A few runs stay runs whatever their span.
    void densify_if_smaller() {
        if (_runs.size() > kFewRuns && _runs.size() * sizeof(Run) > dense_bytes()) make_dense();
    }
    void make_dense() {
        _dense = std::make_unique<Dense>();
        if (_runs.empty()) return;
        Dense &d = *_dense;
        d.base = _runs.front().first;
        const size_t span =
            static_cast<size_t>(static_cast<int64_t>(_runs.back().last) - d.base + 1);
        d.values.assign(span, 0);
        d.present.assign(span, false);
        for (const Run &r : _runs)
            for (int64_t k = r.first; k <= r.last; k++) {
                d.values[static_cast<size_t>(k - d.base)] = r.value;
                d.present[static_cast<size_t>(k - d.base)] = true;
            }
        std::vector<Run>().swap(_runs);
    }
    void set_dense(int key, int value) {
        Dense &d = *_dense;
        if (d.values.empty()) {
            d.base = key;
        } else if (key < d.base) {
            const size_t grow = static_cast<size_t>(d.base - static_cast<int64_t>(key));
            d.values.insert(d.values.begin(), grow, 0);
            d.present.insert(d.present.begin(), grow, false);
            d.base = key;
        }
        const size_t i = static_cast<size_t>(static_cast<int64_t>(key) - d.base);
        if (i >= d.values.size()) {
            d.values.resize(i + 1, 0);
            d.present.resize(i + 1, false);
        }
        if (!d.present[i]) {
            d.present[i] = true;
            _count++;
        }
        d.values[i] = value;
    }

    // The dense form: the value of key base + i, and whether it is there.
    struct Dense {
        int64_t base = 0;
        std::vector<int> values;
        std::vector<bool> present;
    };

    // The map is part of records kept by the thousand, so it is small
    // (40 bytes) while it holds nothing or runs.
    std::vector<Run> _runs;
    std::unique_ptr<Dense> _dense;  // null: the runs form
    uint32_t _count = 0;            // entries (at most 2^32 - 1)
    int _out_of_order = 0;
};

#endif
