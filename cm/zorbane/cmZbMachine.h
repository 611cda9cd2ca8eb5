// The negotiator's model of the Zorbane machine: the record with the
// base-partition grid, the lookup tables and, in scheduling mode, the
// topology tables (shapes by size, wirings by dimension, connection and
// count, and the wires of every line).
//
// Loading (cmZbManager::loadResources) builds the model on its first call
// and refreshes it afterwards; a build that fails wipes what it made. The
// caller holds the model's lock (zb_machine.lock, the record's context
// lock) for writing.
#ifndef CM_CMZBMACHINE_H
#define CM_CMZBMACHINE_H

#include <list>
#include <vector>

#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "cm/zorbane/cmZbWiring.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/Semaphore.h"
#include "util/Hashtable.h"
#include "coremz/model/ZbBridgeApi.h"

class cmZbPartition;
class cmZbPartitionManager;
class cmStep;

// A box of base partitions, X by Y by Z (the shapes of the tables are
// kept as plain values).
struct cmZbShape {
    int x = 0, y = 0, z = 0;
    bool operator==(const cmZbShape &o) const { return x == o.x && y == o.y && z == o.z; }
};

class cmZbMachine : public ZbMachine {
  public:
    cmZbMachine();
    ~cmZbMachine() override;

    // Allocation of the grid and, in mode 1, the topology tables: 0, or 1
    // when they exist already.
    int allocDataStructures(int mode);
    // Mode 1: links, orders and the topology tables; 0 or the failing
    // step's code. Other modes: 0.
    int setupDataStructures(int mode);

    int initResources(rm_ZB_t *rec, int mode);
    // 0, 1 or 5 (the machine changed).
    int updateResources(rm_ZB_t *rec, int mode);
    int wipeResources();
    void find_bad_midplane_by_wires(std::vector<string> from, std::vector<string> to);

    // Topology.
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(zb_switch_dimension_t dim);
    int computeBPOrderCycle(zb_switch_dimension_t dim, int n, cmZbSwitch **order, int k);
    int computeBPOrderXOrder(zb_switch_dimension_t dim, int n, cmZbSwitch **order);
    int applyBPOrder(cmZbSwitch **order, zb_switch_dimension_t dim);
    int printBPOrders();
    static bool SWinSWs(cmZbSwitch *s, cmZbSwitch **begin, cmZbSwitch **end);
    void computeWireIndices();
    static void insertWireToWireIndex(cmZbWire *w, std::vector<cmZbWire *> &line);
    void computeSizeToShapes();
    void addValidRotationsOf(const cmZbShape &shape, std::vector<cmZbShape> &out);
    void sortShapesByRotationPreference(std::vector<cmZbShape> &shapes);
    void computeSizeToWirings();
    int findWiring(zb_switch_dimension_t dim, zb_connection_t conn, const std::vector<bool> &mask,
                   std::vector<cmZbWire *> &wires, std::vector<cmZbBP *> &bps);
    void addNewWiring(zb_switch_dimension_t dim, zb_connection_t conn, const cmZbWiring &w);
    void printWiring(zb_switch_dimension_t dim, zb_connection_t conn);
    void wireOrderWithExtraSplitWires(const cmZbWiring &w, const std::vector<int> &positions,
                                      std::vector<int> &out);
    void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmZbWire *> W,
                                                         std::vector<cmZbBP *> B);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmZbWire *> W,
                                                          std::vector<cmZbBP *> B);

    // Accounting (0 success, 1 failure where a lookup can fail).
    int initializeRequirementsOnResources(cmZbPartition *p = nullptr);
    int increaseRequirementsOnResourcesBy(cmZbPartition *p);
    int decreaseRequirementsOnResourcesBy(cmZbPartition *p);
    int decreaseRealResourcesByRequirements(cmStep *step, cmZbPartition *p);
    int increaseRealResourcesByRequirements(cmZbPartition *p);
    int decreaseVirtualResourcesByRequirements(cmZbPartition *p);
    int increaseVirtualResourcesByRequirements(cmZbPartition *p);
    int initializeVirtualResourcesFromVirtualSpace(const int &n);
    int cleanPartitionData();
    int decreaseRealResourcesByReservedPartition(ZbPartition *rec);
    int increaseRealResourcesByReservedPartition(ZbPartition *rec);
    int decreaseVirtualResourcesByReservedPartition(ZbPartition *rec);
    int increaseVirtualResourcesByReservedPartition(ZbPartition *rec);
    // A reservation's partition taken out of the real counts (status 1) or
    // given back (status 0), under the machine's write lock; the cycle's
    // start charges the SETUP and ACTIVE reservations again from scratch.
    int changeReservedPartitionStatus(ZbPartition *rec, int status);
    int initializeReservationIncludeResources();
    // The reservation's id and partition record (the reservations sit
    // above this folder and pass them down).
    int addReservationToIncludeResources(const string &reservation_id, ZbPartition *rec);

    // Tests (0 usable, 1 refused, the reasons in SchedulingReasons).
    int test_schedule_with_requirements(cmStep *step, cmZbPartition *p, bool not_held, int purpose,
                                        bool ignore_state);
    int check_solution(cmZbWiring &wx, cmZbWiring &wy, cmZbWiring &wz, cmStep *step, int purpose,
                       bool extra_split);

    int X() const { return machine_size.x; }
    int Y() const { return machine_size.y; }
    int Z() const { return machine_size.z; }
    int size(int dim) const { return dim == 0 ? X() : dim == 1 ? Y() : Z(); }
    // The base partition at a grid position; null outside the grid.
    cmZbBP *at(int x, int y, int z) const;
    // The list of wirings of a dimension, connection and count.
    std::vector<cmZbWiring> *wirings(int conn, int dim, int count);
    // The wire list of a line: dim's array, cell [a][b].
    std::vector<cmZbWire *> *line(int dim, int a, int b);
    // The most paths the wiring search makes for a line of that many
    // wires (three times their square).
    static size_t search_bound(size_t line_wires);

    Semaphore zb_machine_lock{1, 0, 0};
    cmZbBP **BPs = nullptr;
    int *rmToMZloc = nullptr;
    std::vector<cmZbShape> *sizeToShapes = nullptr;  // X*Y*Z + 1 lists
    // [connection][dimension] arrays of per-count lists.
    std::vector<std::vector<cmZbWiring>> *sizeToWirings[2][3] = {{nullptr, nullptr, nullptr},
                                                                 {nullptr, nullptr, nullptr}};
    std::vector<cmZbWire *> *wireIndexToWire[3] = {nullptr, nullptr, nullptr};
    std::list<cmZbPartition *> requirement_partitions;
    Hashtable<string, cmZbBP *> bpHash;
    Hashtable<string, cmZbSwitch *> switchHash;
    Hashtable<string, cmZbWire *> wireHash;
    // The partition manager whose partitions the machine-wide operations
    // visit; null when none.
    cmZbPartitionManager *partition_manager = nullptr;

  private:
    int byReservedPartition(ZbPartition *rec, cmZbCounterOp op, const char *name);
    void virtualByRequirements(cmZbPartition *p, cmZbCounterOp op);
    void free_tables();
    int build(rm_ZB_t *rec, int mode);
};

#endif
