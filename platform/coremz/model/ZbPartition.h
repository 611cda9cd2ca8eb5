// A partition of the Zorbane machine: the base partitions, node cards and
// wires it is made of, by name. Two partitions overlap when they share any
// of them.
#ifndef COREMZ_ZBPARTITION_H
#define COREMZ_ZBPARTITION_H

#include <vector>

#include "coremz/runtime/string.h"

class ZbPartition {
  public:
    ZbPartition() {}
    virtual ~ZbPartition() {}

    // True when both partitions use a common base partition, node card or
    // wire; false for a null partition.
    virtual bool overlapWith(const ZbPartition *other) const;

    string id;
    std::vector<string> base_partitions;
    std::vector<string> node_cards;
    std::vector<string> wires;
};

#endif
