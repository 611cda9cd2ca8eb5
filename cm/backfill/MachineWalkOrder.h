// The order in which the placement walks visit the machines: the server
// path by machine priority, first the machines that a virtual preemption
// freed, then the others.
//
// Outside a backfill cycle every walk builds the order afresh. A cycle
// opens a scope: the order is built once and handed to every walk of the
// cycle, and built again only when the server path changed since (a machine
// added, removed or moved by a start that changed its priority) or a
// machine's count of virtually preempted steps moved. A walk keeps the
// order it started with to its end, even when a later walk gets a newer
// one.
#ifndef CM_MACHINEWALKORDER_H
#define CM_MACHINEWALKORDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class cm;
class cmMachine;

class MachineWalkOrder {
  public:
    using Order = std::shared_ptr<const std::vector<cmMachine *>>;

    // A machine's count of virtually preempted steps moved.
    static void preemption_moved() { _moves.fetch_add(1, std::memory_order_relaxed); }

    // The order now of the negotiator's machines (empty without one). The
    // caller holds "serverpath", as the placement does.
    static Order now(cm *negotiator);

    // Opened by a cycle for its duration; scopes do not nest.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        std::unique_ptr<MachineWalkOrder> _own;
    };

    // How many times the scope of the calling thread's cycle built the
    // order (0 without a scope).
    static uint64_t builds();

  private:
    static Order build(cm *negotiator);
    static std::atomic<uint64_t> _moves;
    Order _order;
    const cm *_of = nullptr;
    uint64_t _seen_changes = 0;
    uint64_t _seen_moves = 0;
    uint64_t _builds = 0;
};

#endif
