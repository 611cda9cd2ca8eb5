#include "coremz/model/ZbPartition.h"

namespace {

bool share(const std::vector<string> &a, const std::vector<string> &b) {
    for (const string &x : a)
        for (const string &y : b)
            if (x == y) return true;
    return false;
}

}  // namespace

bool ZbPartition::overlapWith(const ZbPartition *other) const {
    if (other == nullptr) return false;
    return share(base_partitions, other->base_partitions) || share(node_cards, other->node_cards) ||
           share(wires, other->wires);
}
