// What the schedd knows of a step in one cluster of a scale-across or
// multicluster step: the core attribute (the machines that cluster gave the
// step with their statuses, the step's state there, its dispatch time
// there, the job and credential map buffers) and the cluster it belongs to.
//
// Routing follows the stream's route flag: the full form (spool) writes
// 41501 state, 41502 the machines, 41505 the dispatch time, then 41503 and
// 41504 for the buffers that are present; the job-query form writes the
// machines only; any other form writes nothing. The state is stored only
// from 40006 (insert); the machines are read in place.
#ifndef SCHEDD_QDCLUSTERATTRIBUTE_H
#define SCHEDD_QDCLUSTERATTRIBUTE_H

#include <vector>

#include "coremz/model/MzClusterAttribute.h"
#include "coremz/model/MzMCluster.h"

class Step;
class TaskInstance;

class QdClusterAttribute : public MzClusterAttribute {
  public:
    QdClusterAttribute();
    // Releases the cluster and the placements; the buffers and the
    // machines go with the base.
    ~QdClusterAttribute() override;

    // The allocator registered for the attribute type in the schedd.
    static Context *createNew();

    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;
    Element *fetch(MZ_Specification specno) override;
    Element *fetch(const char *name) override { return MzClusterAttribute::fetch(name); }
    int insert(MZ_Specification specno, Element *value) override;

    // 1 when the machine is first in the machine set (already, or after
    // the move, which keeps its status); 0 when it is not in the set.
    int moveMachineToFront(MzMachine *machine);
    // The machine's status in the set; null when it is not in it.
    Status *machineStatus(const MzMachine *machine);

    MzMCluster *mCluster() const { return _mcluster; }
    // Takes a reference on the new cluster and releases the old one.
    void mCluster(MzMCluster *cluster);

    // How the cluster placed its share of the step's tasks, as its
    // negotiator's LocalResourcesTx carries the step: each instance of a
    // task other than the master task that runs on one of the cluster's
    // machines, with the positions of its node and task in the step, in
    // the order sent. Kept for one dispatch, never routed: the step's
    // start spreads its tasks by it (QdStep::placeTasksOnClusters).
    struct TaskPlacement {
        int node = 0;
        int task = 0;
        TaskInstance *instance = nullptr;  // one reference held
    };
    const std::vector<TaskPlacement> &taskPlacements() const { return _placements; }
    // Replaces the placements with those of sent (a step as the cluster
    // sent it); instances on machines not in the machine set are left out.
    void takeTaskPlacements(Step &sent);
    void clearTaskPlacements();

  private:
    MzMCluster *_mcluster = nullptr;
    std::vector<TaskPlacement> _placements;
};

#endif
