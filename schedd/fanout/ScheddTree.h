// The schedd's side of the startd fan-out tree: the start orders of a
// step, the job commands about a step, and what the schedd does when the
// tree reports a destination it could not serve. The daemon owns one and
// forwards to it; what the daemon may override (the message's send, the
// forced transitions, a machine's status) goes back through its
// interfaces.
#ifndef SCHEDD_SCHEDDTREE_H
#define SCHEDD_SCHEDDTREE_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class HierarchicalCommunique;
class MzMCluster;
class QdStep;
class ScheddCmReports;
class ScheddRegistry;
class ScheddStep;
class ScheddStepOrders;

class ScheddFanoutTree {
  public:
    ScheddFanoutTree(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddCmReports &reports)
        : _registry(registry), _orders(orders), _reports(reports) {}

    // Sends the start orders of a Pending step to the startds of its
    // machines, one fan-out message per list of machines (the step's write
    // lock held).
    void sendStartOrders(ScheddStep *record, QdStep *step);
    // One fan-out message with the step's start order to destinations.
    void hierarchicalJobStart(ScheddStep *record, QdStep *step, Vector<string> &destinations,
                              int first, MzMCluster *cluster);
    // A job command for a step to each listed startd.
    void sendHierJobCmd(string &stepId, int command, Vector<string> &nodes, Vector<string> *second,
                        long dispatchTime);
    // Attaches a job command to a message whose destinations are set and
    // sends it (the message is the send's from then on).
    void sendHierJobCmd(HierarchicalCommunique *message, string &stepId, int command,
                        Vector<string> *second, long dispatchTime);
    // Sends a message to its destinations, each on its startd queue; the
    // caller's reference goes with it.
    void sendCommunique(HierarchicalCommunique *message);
    // A job command could not be delivered to machine: the step is handled
    // by the command (takes the step's lock itself).
    void jobCommandFailed(const string &stepId, int command, int64_t dispatchTime,
                          const string &machine, int errorCode);

  private:
    ScheddRegistry &_registry;
    ScheddStepOrders &_orders;
    ScheddCmReports &_reports;
};

#endif
