// The negotiator's switches and wires of the Zorbane machine: the records
// with the links made when the model is prepared, the counters and the
// wire's place in its line.
#ifndef CM_CMZBSWITCH_H
#define CM_CMZBSWITCH_H

#include <vector>

#include "cm/zorbane/cmZbCounter.h"
#include "coremz/model/ZbSwitch.h"
#include "coremz/model/ZbWire.h"
#include "coremz/model/ZbBridgeApi.h"

class cmStep;
class cmZbBP;
class cmZbWire;

class cmZbSwitch : public ZbSwitch {
  public:
    ~cmZbSwitch() override {}
    int initResources(rm_switch_t *rec);
    int updateResources(rm_switch_t *rec);
    // Removes every port connection.
    void cleanPartitionData() { connections.clearList(); }

    cmZbBP *bp = nullptr;
    std::vector<cmZbWire *> outWires;
    std::vector<cmZbWire *> inWires;
};

class cmZbWire : public ZbWire {
  public:
    ~cmZbWire() override {}
    int initResources(rm_wire_t *rec);
    int updateResources(rm_wire_t *rec);

    bool isFromBP() const;
    bool isToBP() const;
    // The dimension of the switch at either end; 3 with a log line when
    // neither end is a switch.
    zb_switch_dimension_t zbDimension() const;
    // The base partition at the wire's source (its from end or that
    // switch's base partition).
    cmZbBP *fromBP() const;
    cmZbSwitch *fromSwitch() const;
    cmZbSwitch *toSwitch() const;
    bool operator<(const cmZbWire &o) const;

    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void byRequirements(cmZbCounterOp op) { exclusive.apply(op, id.data()); }
    void initializeVirtualResourcesFromVirtualSpace(const int &n);
    void cleanPartitionData();
    int test_schedule_with_requirements(bool have_this_resource, cmStep *step, int purpose,
                                        bool ignore_state);
    int check_solution(cmStep *step, int purpose);

    Context *fromComponent = nullptr;  // a cmZbBP or a cmZbSwitch
    Context *toComponent = nullptr;
    cmZbCounter exclusive;
    cmZbCounter reserved;
    bool included = false;
    int linePosition = -1;
    int reuse_weight = 0;
};

#endif
