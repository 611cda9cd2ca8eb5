/*
 * Keeps finished vector maps by shape key and drops them together once the machines they were made
 * from may differ. Both find and store pass through check first, so a lookup cannot return a
 * result kept under another generation, machine count or width. A pointer from find therefore
 * lasts only until a later call brings different values or the key is stored again.
 */
#include "cm/scheduler/VectorMapShapes.h"

#include "coremz/runtime/debug.h"

namespace {
thread_local VectorMapShapes *current_shapes = nullptr;
}

VectorMapShapes *VectorMapShapes::active() { return current_shapes; }

VectorMapShapes::Scope::Scope() : CycleScope(current_shapes) {}

VectorMapShapes::Scope::~Scope() {
    const VectorMapShapes *made = own();
    if (made != nullptr && (made->made() > 0 || made->copied > 0))
        dprintfx(D_NEGOTIATE,
                 "Vector maps of this cycle: %ld made machine by machine, %ld from the machine "
                 "snapshot, %ld shared.\n",
                 made->walked, made->summarised, made->copied);
}

void VectorMapShapes::check(uint64_t generation, int machines, int width) {
    if (generation == _generation && machines == _machines && width == _width) return;
    _results.clear();
    _reasons.clear();
    _snapshot.clear();
    _generation = generation;
    _machines = machines;
    _width = width;
}

const VectorMapShapes::Result *VectorMapShapes::find(const std::string &key, uint64_t generation,
                                                     int machines, int width) {
    check(generation, machines, width);
    auto it = _results.find(key);
    return it == _results.end() ? nullptr : &it->second;
}

void VectorMapShapes::store(const std::string &key, Result result, uint64_t generation,
                            int machines, int width) {
    check(generation, machines, width);
    // A result that already carries shared vectors keeps them; otherwise the bits are moved, not
    // copied, into one constant vector.
    if (result.shared_vectors == nullptr)
        result.shared_vectors =
            std::make_shared<const std::vector<BitVector>>(std::move(result.vectors));
    result.vectors.clear();
    // Spreads the pairs over one row per machine: with 4 machines, (0,2) and (3,1) become 2, -1,
    // -1, 1. Indexes outside the table are ignored, and a repeated index keeps its last row.
    if (result.shared_qualified == nullptr && !result.qualified.empty() && machines > 0) {
        auto rows = std::make_shared<std::vector<int>>(static_cast<size_t>(machines), -1);
        for (const auto &q : result.qualified)
            if (q.first >= 0 && q.first < machines)
                (*rows)[static_cast<size_t>(q.first)] = q.second;
        result.shared_qualified = std::move(rows);
    }
    _results.insert_or_assign(key, std::move(result));
}
