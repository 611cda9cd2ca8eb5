// The negotiator's partition of the Zorbane machine: the core partition
// (which counts its holders and deletes itself at the last release) with
// its links into the negotiator's model, the marks the partition manager
// and the placement keep on it and its own use counter.
//
// A partition is read from the bridge (initResources, loadResources),
// copied from a reservation's record (initializeFromZbPartition) or
// planned (setDefaultParameters, setWiring) and then committed to the
// bridge (cmZbPartitionBridge.cpp). The component vectors point into the
// machine model and own nothing.
#ifndef CM_CMZBPARTITION_H
#define CM_CMZBPARTITION_H

#include <vector>

#include "cm/zorbane/cmZbCounter.h"
#include "coremz/model/ZbBridgeApi.h"
#include "coremz/model/ZbPartition.h"

class cmStep;
class cmZbMachine;
class cmZbBP;
class cmZbWire;
class cmZbNodeCard;
class cmZbIONode;
class cmZbWiring;

// A new partition id: "MZ", the local time as yymmddHHMMSS and a two-digit
// sequence 01 to 99 that wraps to 01. The caller frees it (free).
char *generatePartitionID();

// Appends id unless v holds an equal string.
void insert_unique(const string &id, std::vector<string> &v);

// Whether the step's class may use the base partition (the class stanza's
// zb_base_partitions; a step without a class may use none), and whether the
// step's zb_requirements hold on it.
bool zb_class_may_use(cmStep *step, cmZbBP *bp);
bool zb_requirements_satisfied(cmStep *step, cmZbBP *bp);

class cmZbPartition : public ZbPartition {
  public:
    explicit cmZbPartition(cmZbMachine *machine = nullptr) : zb_mach(machine) {}
    ~cmZbPartition() override {}
    cmZbPartition(const cmZbPartition &) = delete;
    cmZbPartition &operator=(const cmZbPartition &) = delete;

    // Filling (0 success, non-zero failure unless said otherwise).
    void setDefaultParameters();
    int wipeResources();
    int loadResources();
    int initResources(rm_partition_t *rec);
    // True when every component of the record is in the model.
    bool initializeFromZbPartition(ZbPartition *source);

    // The partition of one wiring per dimension (base partitions, wires,
    // switch settings), and one port connection where the entering wire
    // ends at a switch and the leaving one starts at one.
    void setWiring(cmZbWiring &wx, cmZbWiring &wy, cmZbWiring &wz, bool extra_split_wires);
    void updateSwitches(cmZbWire *in, cmZbWire *out);

    // Requirements and use of the partition's own counter.
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void decreaseRealResourcesByRequirements() { exclusive.charge_real(); }
    void increaseRealResourcesByRequirements() { exclusive.release_real(id.data()); }
    void decreaseVirtualResourcesByRequirements() { exclusive.charge_virtual(); }
    void increaseVirtualResourcesByRequirements() { exclusive.release_virtual(id.data()); }
    void initializeVirtualResourcesFromVirtualSpace(const int &n) { exclusive.resetVirtual(n); }

    // The bridge (ZbManager::return_codes: 0 or 1).
    int addPartition(cmStep *step);
    int addPartitionBPs(rm_partition_t *rec);
    int addPartitionSwitches(rm_partition_t *rec);
    int createPartition();
    int destroyPartition();
    int removePartition();
    int ClearUsers();
    int setOwner(const string &name);
    bool userExists(const string &name) const;
    bool checkUser(const string &name) const;
    int addUser(const string &name);
    int setUser(const string &name);
    bool isOnDrain(cmStep *step) const;
    int setPartitionTypeForHTC(zb_partition_type_t type);
    int SetImageForHTC();

    cmStep *step = nullptr;  // not owned
    int is_new = 0;
    string external_job_id;
    cmZbMachine *zb_mach = nullptr;  // not owned
    std::vector<cmZbBP *> bps;
    std::vector<cmZbWire *> wire_list;
    std::vector<cmZbNodeCard *> ncs;
    std::vector<cmZbIONode *> ions;
    bool loaded = false;
    bool in_control_system = false;
    bool made_by_negotiator = false;
    bool reusable = true;
    bool top_dog_interference = false;
    int reuse_weight = 0;
    bool destroyed = false;
    cmZbCounter exclusive;
    std::vector<int> reuse_weights;
    std::vector<string> W1_ids;
    std::vector<string> W2_ids;

    // The reuse weights of the components (the weights of the reusable
    // partitions it would break up), ascending, with the ids behind the
    // weights 1 and 2.
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const string &id);
    // True when other is the better choice of the two.
    bool compare_reuse_weight_vector(const cmZbPartition &other) const;
    string reuse_weight_vector_string() const;
    // Appends the partitions behind its components of weight above 0.
    void get_interfering_partitions(std::vector<string> &out) const;

  private:
    // Empties the component lists (names and records) the fillings build.
    void clearComponents();
    template <class F>
    void walk_weighted(F f) const;
    // The state the bridge holds for the partition; false when it cannot
    // be read.
    bool bridge_state(zb_partition_state_t &state) const;
};

#endif
