// The order in which the placement walks visit the machines: the server
// path by machine priority, first the machines that a virtual preemption
// freed, then the others.
//
// Outside a backfill cycle every walk builds the order afresh. A cycle
// opens a scope: the order is built once and handed to every walk of the
// cycle, and built again only when the server path changed since (a machine
// added, removed or moved by a start that changed its priority) or a
// machine's count of virtually preempted steps moved. A start that moves
// its machine on the server path moves it within the kept order too (the
// order is not built again for it). A walk keeps the order it started with
// to its end, even when a later walk gets a newer one.
#ifndef CM_MACHINEWALKORDER_H
#define CM_MACHINEWALKORDER_H

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cm/scheduler/CycleScope.h"

class NegotiatorContext;
class cmMachine;

class MachineWalkOrder {
  public:
    using Order = std::shared_ptr<const std::vector<cmMachine *>>;

    // A machine's count of virtually preempted steps moved.
    static void preemption_moved() { _moves.fetch_add(1, std::memory_order_relaxed); }

    // The order now of the negotiator's machines (empty without one). The
    // caller holds "serverpath", as the placement does.
    static Order now(NegotiatorContext *negotiator);

    // Opened by a cycle for its duration; scopes do not nest.
    class Scope : public CycleScope<MachineWalkOrder> {
      public:
        Scope();
    };

    // The server path took `m` out and, unless it left the path, put it
    // back at its new rank; `changes_before` is the path's change count
    // before the removal, `prio_before` its priority then (where it stood
    // in the order; NaN when not known: the order is searched in full).
    // The kept order follows when it was the path's order just before;
    // otherwise the next walk builds it again. The caller holds
    // "serverpath".
    static void machine_moved(NegotiatorContext *negotiator, cmMachine *m, uint64_t changes_before,
                              double prio_before = std::numeric_limits<double>::quiet_NaN());

    // How many times the scope of the calling thread's cycle built the
    // order (0 without a scope).
    static uint64_t builds();

  private:
    static Order build(NegotiatorContext *negotiator);
    static std::atomic<uint64_t> _moves;
    Order _order;
    const NegotiatorContext *_of = nullptr;
    uint64_t _seen_changes = 0;
    uint64_t _seen_moves = 0;
    uint64_t _builds = 0;
};

#endif
