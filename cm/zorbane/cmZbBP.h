// The negotiator's base partitions of the Zorbane machine, their quarters,
// node cards and I/O nodes: the records with the scheduler's counters,
// marks and links. Every link here is plain; the records' lists own the
// components.
#ifndef CM_CMZBBP_H
#define CM_CMZBBP_H

#include <vector>

#include "cm/zorbane/cmZbCounter.h"
#include "coremz/model/ZbBP.h"
#include "util/Hashtable.h"
#include "coremz/model/ZbBridgeApi.h"

class cmStep;
class cmZbBP;
class cmZbNodeCard;
class cmZbPartition;
class cmZbSwitch;
class cmZbWire;

class cmZbIONode : public ZbIONode {
  public:
    ~cmZbIONode() override {}
    int initResources(cmZbNodeCard *nc, rm_ionode_t *rec);
    int updateResources(rm_ionode_t *rec);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void byRequirements(cmZbCounterOp op, const char *signature);
    void initializeVirtualResourcesFromVirtualSpace(const int &n);
    void cleanPartitionData();
    int test_schedule_with_requirements(bool have_this_resource, cmStep *step, int purpose,
                                        bool ignore_state);

    cmZbCounter exclusive;
    cmZbCounter reserved;
    bool included = false;

  private:
    void trace(const char *signature);
};

class cmZbQuarter {
  public:
    void addNodeCard(cmZbNodeCard *nc) { nodeCards.push_back(nc); }
    void initializeRequirementsOnResources() { steps_running.resetRequirement(); }
    void increaseRequirementsOnResources() { steps_running.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { steps_running.decreaseRequirement(1); }
    void byRequirements(cmZbCounterOp op) { steps_running.apply(op, "quarter"); }
    void initializeVirtualResourcesFromVirtualSpace(const int &n) { steps_running.resetVirtual(n); }
    void cleanPartitionData() { steps_running.wipe(); }
    cmZbCounter steps_running;
    std::vector<cmZbNodeCard *> nodeCards;
};

class cmZbNodeCard : public ZbNodeCard {
  public:
    cmZbNodeCard() {}
    ~cmZbNodeCard() override {}
    int initResources(cmZbBP *bp, rm_nodecard_t *rec);
    // 0, 1 or 5 (an I/O node the model does not know).
    int updateResources(rm_nodecard_t *rec);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmZbPartition *p);
    void decreaseRequirementsOnResources(cmZbPartition *p);
    // The counter operation on the node card (and the I/O nodes of p, or
    // its own with none).
    void byRequirements(cmZbCounterOp op, cmZbPartition *p, const char *signature);
    void initializeVirtualResourcesFromVirtualSpace(const int &n);
    void cleanPartitionData();
    void initializeReservationIncludeResources();
    void reservationInclude(bool on);
    int test_schedule_with_requirements(cmZbPartition *p, bool have_this_resource, cmStep *step,
                                        int purpose, bool ignore_state);

    cmZbCounter exclusive;
    cmZbCounter steps_running;
    cmZbCounter reserved_whole;
    cmZbCounter reserved_part;
    bool included = false;
    bool partly_included = false;
    int reuse_weight = 0;
    cmZbQuarter *quarter_link = nullptr;
    std::vector<cmZbIONode *> ioNodes;

    void log_counters(const char *signature);
};

class cmZbBP : public ZbBP {
  public:
    cmZbBP() { drained = 0; }
    ~cmZbBP() override;
    // The sum of the fetches' return codes (0 on success).
    int initResources(rm_BP_t *rec);
    // The sum of the return codes, or 5 for a node card the model does
    // not know.
    int updateResources(rm_BP_t *rec, int mode);

    // The first switch of the dimension; null when none.
    cmZbSwitch *getSwitch(int dim) const;
    // The first wire to (from) a switch of the dimension.
    cmZbWire *toSwitchWire(int dim) const;
    cmZbWire *fromSwitchWire(int dim) const;

    // The smallest partition the I/O nodes allow, in compute nodes.
    static int min_size_for_ionodes(int ionodes);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmZbPartition *p);
    void decreaseRequirementsOnResources(cmZbPartition *p);
    void byRequirements(cmZbCounterOp op, cmZbPartition *p, const char *signature);
    void initializeVirtualResourcesFromVirtualSpace(const int &n);
    void cleanPartitionData();
    void initializeReservationIncludeResources();
    void reservationInclude(bool on);
    int test_schedule_with_requirements(cmZbPartition *p, bool have_this_resource, cmStep *step,
                                        int purpose, bool ignore_state);
    void log_counters(const char *signature);

    cmZbCounter exclusive;
    cmZbCounter steps_running;
    cmZbCounter reserved_whole;
    cmZbCounter reserved_part;
    bool included = false;
    bool partly_included = false;
    bool drained_mark = false;
    std::vector<cmZbSwitch *> switches;
    std::vector<cmZbWire *> toSwitchWires;
    std::vector<cmZbWire *> fromSwitchWires;
    cmZbQuarter quarters[4];
    int reuse_weight = 0;
    Hashtable<string, cmZbNodeCard *> nodeCardHash;

  private:
    // Reads the node cards of the bridge list into the model (build) or
    // refreshes them; the I/O-node total in total.
    int read_node_cards(bool build, int &total);
};

#endif
