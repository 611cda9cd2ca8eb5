// The status queries of the machines and of the cluster (codes 32 and 18):
// the machine records of every machine that has reported (all, or those of
// a host list) and the local cluster's record, each reply ended by the
// administrator integer. The machine query runs without the process-wide
// control; the cluster query holds it.
#ifndef CM_QUERYMACHINES_H
#define CM_QUERYMACHINES_H

#include <cstdint>

#include "cm/inbound/UserCommand.h"

class cm;
class cmMachine;

class QueryMachines : public UserCommand {
  public:
    using UserCommand::UserCommand;
    CM_RELEASED_CONTROL
    void do_command() override;
    // The visitor of cm::send_status: routes the machine unless the host
    // list leaves it out; 0 (ending the walk) when it cannot be sent.
    static int send_status_all(cmMachine *m, void *query);

    static constexpr uint32_t ROUTE_FLAG = 0x38000020;
};

class QueryClusters : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
    // The visitor of cm::send_cluster_status: routes the local cluster.
    static int send_status_all(cm *negotiator, void *query);

    static constexpr uint32_t ROUTE_FLAG = 0x38000012;
};

#endif
