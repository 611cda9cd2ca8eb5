// The Zorbane machine query (code 150): the query model refreshed from the
// bridge with its job counts (flag 1), limited to named base partitions
// (0x4000, "all" for every one), or the named partitions of the bridge in
// an otherwise empty machine (0x8000). The names come in the request's
// partition list. The reply is the integer 1, the machine and the end of
// the record; or, for every failure, the integer 0 in its own record and
// an empty one. It runs without the process-wide control and locks only
// the query model ("zb_query_machine.lock") or its own temporary machine.
#ifndef CM_QUERYZORBANE_H
#define CM_QUERYZORBANE_H

#include <atomic>
#include <cstdint>

#include "cm/inbound/UserCommand.h"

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

  private:
    void send_failure();
    void end_record();
    void send_machine();
    void send_partitions();
};

#endif
