// The negotiator's table of the partitions in the Zorbane control system's
// database, by id, rebuilt from the bridge at every cycle start; the list
// of the partitions whose steps are ending; the partitions in use put into
// the model's counters; and the collector that removes from the database
// the negotiator's own partitions that nothing here holds any more.
//
// Callers hold lock ("zb_part_manager.lock") around every operation but
// the collector, which takes it for reading around its table look-up only
// (its bridge calls run without it). A partition the step start defines is
// entered in the table under the write lock before it is added to the
// bridge, so that the collector never removes it.
#ifndef CM_CMZBPARTITIONMANAGER_H
#define CM_CMZBPARTITIONMANAGER_H

#include <vector>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/Hashtable.h"

class cmStep;
class cmZbManager;
class cmZbMachine;
class cmZbPartition;
class ZbMachine;

class cmZbPartitionManager {
  public:
    explicit cmZbPartitionManager(cmZbMachine *machine);
    ~cmZbPartitionManager();
    cmZbPartitionManager(const cmZbPartitionManager &) = delete;
    cmZbPartitionManager &operator=(const cmZbPartitionManager &) = delete;

    cmZbPartition *findPartition(const string &id);
    // The partition of that id; a new empty one of the machine, held by
    // the table, when there is none.
    cmZbPartition *getPartition(const string &id);
    // Enters a partition the caller made under an id (the table takes a
    // reference; one already there is replaced).
    void enterPartition(const string &id, cmZbPartition *p);
    // 1 when the id was in the table and its entry is gone.
    int removePartition(const string &id);

    // The table rebuilt from the bridge (states of mask 118): 0 or 1.
    int loadPartitions();
    // The named partitions ("all": every one, mask 255) read into the
    // machine object's partition list for a query; the table is untouched.
    int loadPartitions(ZbMachine *machine, Vector<string> &ids) const;

    bool isOnTerminatingAndAvailablePartitions(const string &id) const;
    void addTerminatingAndAvailablePartition(const string &id);
    void reinitTerminatingAndAvailablePartitions();
    bool hasTerminatingAndAvailable() const { return !terminating.empty(); }

    // The partitions in use charged to the model; a reservation's own
    // steps' partitions are passed over when its id is given. 0.
    int setupPartitionData(cmZbManager *manager, string *reservation_id);

    // Removes the negotiator's FREE and state-5 partitions the table does
    // not hold from the bridge's database; the number removed.
    int garbageCollector();

    template <class F>
    void forEach(F f) {
        for (auto it = table.begin(); it != table.end(); ++it) f(it->value);
    }
    size_t count() const { return table.size(); }

    // Whether the step start is starting the step at this moment (its
    // partition is then not counted in use); null: never.
    static bool (*being_started)(cmStep *);

    Semaphore lock{1, 0, 0};
    cmZbMachine *machine;  // not owned

  private:
    void clear_table();

    Hashtable<string, cmZbPartition *> table{19, 0.75f};
    std::vector<string> terminating;
};

#endif
