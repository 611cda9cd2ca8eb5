// The Zorbane machine query (code 150): the query model refreshed from the
// bridge with its job counts (flag 1), limited to named base partitions
// (0x4000, "all" for every one), or the named partitions of the bridge in
// an otherwise empty machine (0x8000). The names come in the request's
// partition list. The reply is the integer 1, the machine and the end of
// the record; or, for every failure, the integer 0 in its own record and
// an empty one. It runs without the process-wide control and locks only
// the query model ("zb_query_machine.lock") or its own temporary machine;
// so the models it builds keep tables of virtual spaces of their own, never
// the scheduler's, which the cycle changes meanwhile.
#ifndef CM_QUERYZORBANE_H
#define CM_QUERYZORBANE_H

#include <atomic>
#include <cstdint>

#include "cm/inbound/UserCommand.h"

class cmZbManager;
class cmZbMachine;
class VirtualSpaces;

class QueryZorbane : public UserCommand {
  public:
    using UserCommand::UserCommand;
    CM_RELEASED_CONTROL
    void do_command() override;

    enum { MACHINE = 0x1, BASE_PARTITIONS = 0x4000, PARTITIONS = 0x8000 };
    static constexpr uint32_t ROUTE_FLAG = 0x38000096;
    // A machine query within this many milliseconds of the query model's
    // last load is answered from it (its job counts read anew), so that a
    // stream of queries cannot keep the bridge busy.
    static std::atomic<int> reload_interval_ms;

    // The query model's table of virtual spaces (V0 alone, never changed):
    // its amounts keep it, under the query model's lock.
    static VirtualSpaces *model_spaces();
    // Loads the query model from the bridge and reads the drain file, its
    // amounts made against model_spaces(); the caller holds the model's
    // lock. The load's return code.
    static int load_model(cmZbManager &manager, cmZbMachine *model);

  private:
    void send_failure();
    void end_record();
    void send_machine();
    void send_partitions();
};

#endif
