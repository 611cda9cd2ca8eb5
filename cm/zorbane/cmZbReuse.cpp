// Reuse weights of a candidate partition: what reusable partitions it would
// break up (the weights of the components it shares with them), the
// comparison of two candidates by those weights, and the partitions a
// step's partition interferes with.
#include <algorithm>

#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/runtime/debug.h"

// Keeps the order of first appearance. A partition that shares many components with the candidate
// is thereby counted or listed once.
void insert_unique(const string &id, std::vector<string> &v) {
    for (const string &s : v)
        if (s == id) return;
    v.push_back(id);
}

// Keeps reuse_weights ascending and free of duplicates. Weights 1 and 2 also remember whose they
// are, because the comparison counts those partitions to break ties.
void cmZbPartition::reuse_weight_vector_insert(int weight, const string &id) {
    if (weight == 0) return;
    if (weight == 1) insert_unique(id, W1_ids);
    if (weight == 2) insert_unique(id, W2_ids);
    // Finds the first weight not below the new one: inserting 2 into {1, 5} stops at 5 and gives
    // {1, 2, 5}, and a second 2 finds itself and is dropped.
    auto at = std::lower_bound(reuse_weights.begin(), reuse_weights.end(), weight);
    if (at == reuse_weights.end() || *at != weight) reuse_weights.insert(at, weight);
}

// Calls f for the components of this partition with their weight, the partition they currently
// belong to, a kind, their id and, for cards reached through a base partition, that one's id.
template <class F>
void cmZbPartition::walk_weighted(F f) const {
    for (cmZbBP *bp : bps) {
        f(bp->reuse_weight, bp->current_partition_id, "BP", bp->id, "");
        // A small partition uses just the cards in ncs, visited last. A whole base partition takes
        // all its cards, so a reusable partition on one of them counts too.
        if (small) continue;
        for (const cmZbQuarter &q : bp->quarters)
            for (cmZbNodeCard *nc : q.nodeCards)
                f(nc->reuse_weight, nc->current_partition_id, "NCBP", nc->id, bp->id);
    }
    for (cmZbWire *w : wire_list) f(w->reuse_weight, w->current_partition_id, "Wire", w->id, "");
    for (cmZbNodeCard *nc : ncs) f(nc->reuse_weight, nc->current_partition_id, "NC", nc->id, "");
}

// Starts from empty lists, so it can be repeated after the component weights have changed.
void cmZbPartition::compute_reuse_weight_vector() {
    reuse_weights.clear();
    W1_ids.clear();
    W2_ids.clear();
    walk_weighted([&](int w, const string &pid, const char *, const string &, const string &) {
        reuse_weight_vector_insert(w, pid);
    });
}

// True means that other is preferred because it breaks less; a tie gives false. The largest
// weights are compared first: {2, 5} loses to {3, 4} because 4 < 5. If the shared positions are
// equal, the shorter vector wins.
bool cmZbPartition::compare_reuse_weight_vector(const cmZbPartition &other) const {
    const std::vector<int> &a = reuse_weights, &c = other.reuse_weights;
    if (a.empty() || c.empty()) return a.size() > c.size();
    const size_t n = std::min(a.size(), c.size());
    for (size_t i = 1; i <= n; i++) {
        const int wa = a[a.size() - i], wc = c[c.size() - i];
        if (wa != wc) return wc < wa;
    }
    if (a.size() != c.size()) return a.size() > c.size();
    auto score = [](const cmZbPartition &p) {
        const std::vector<int> &v = p.reuse_weights;
        auto has = [&](int w) {
            // The weights are ascending and distinct, so 1 and 2 can only stand in the first two
            // places.
            return (v.size() > 0 && v[0] == w) || (v.size() > 1 && v[1] == w);
        };
        long s = 0;
        if (has(1)) s += long(p.W1_ids.size());
        if (has(2)) s += 10000L * long(p.W2_ids.size());
        return s;
    };
    return score(*this) > score(other);
}

string cmZbPartition::reuse_weight_vector_string() const {
    string out = "{";
    for (size_t i = 0; i < reuse_weights.size(); i++) {
        if (i > 0) out += ", ";
        out += string(std::to_string(reuse_weights[i]).c_str());
    }
    out += "},|W2|=";
    out += string(std::to_string(W2_ids.size()).c_str());
    out += ",|W1|=";
    out += string(std::to_string(W1_ids.size()).c_str());
    return out;
}

void cmZbPartition::get_interfering_partitions(std::vector<string> &out) const {
    walk_weighted(
        [&](int w, const string &pid, const char *kind, const string &cid, const string &bp) {
            if (w <= 0) return;
            insert_unique(pid, out);
            // kind is a char pointer; as a string it is compared by content, not by address.
            const string k = kind;
            if (k == "BP")
                dprintfx(D_FULLDEBUG, "ZB: add interfering part %s for BP %s\n", pid.data(),
                         cid.data());
            else if (k == "NCBP")
                dprintfx(D_FULLDEBUG, "ZB: add interfering part %s for NC %s of BP %s\n",
                         pid.data(), cid.data(), bp.data());
            else if (k == "Wire")
                dprintfx(D_FULLDEBUG, "ZB: add interfering part %s for Wire %s\n", pid.data(),
                         cid.data());
            else
                dprintfx(D_FULLDEBUG, "ZB: add interfering part %s for NC %s\n", pid.data(),
                         cid.data());
        });
    // out is not cleared at the start, so ids the caller already had are logged here as well.
    for (size_t i = 0; i < out.size(); i++)
        dprintfx(D_FULLDEBUG, "ZB: interfering_partition[%d]=%s\n", int(i), out[i].data());
}
