// One way of joining a set of positions of a line of base partitions:
// the positions (bp_mask), the wires by their place in the line
// (wire_mask), the order a signal passes them and their names. A plain
// value with no link into the machine model.
#ifndef CM_CMZBWIRING_H
#define CM_CMZBWIRING_H

#include <vector>

#include "coremz/runtime/string.h"

class cmZbBP;
class cmZbWire;

class cmZbWiring {
  public:
    // Records the wires (in passing order) and base partitions: names,
    // passing order, and marks in wire_mask (which only gains marks).
    void setWires(const std::vector<cmZbWire *> &wires, std::vector<cmZbBP *> bps);
    string toString(bool verbose) const;
    int bpCount() const;
    int wireCount() const;

    std::vector<bool> bp_mask;
    std::vector<bool> wire_mask;
    std::vector<int> wire_order;
    string bp_names;
    string wire_names;
};

// Mask helpers of the wiring search.
std::vector<bool> int_to_bit_vector(int v, int n);
bool is_contiguous(const std::vector<bool> &mask);
bool is_contiguous_wrap(const std::vector<bool> &mask);
// Where a search over the mask starts (connection 1 is TORUS).
int getFirstBPinMask(int connection, const std::vector<bool> &mask);
string mask_text(const std::vector<bool> &mask);
// The indices of the set entries, in order.
std::vector<int> mask_positions(const std::vector<bool> &mask);

#endif
