// The start request of an external scheduler (code 84): with the external
// scheduler (SCHEDULER_TYPE API) an administrator names one step and the
// machines of its tasks, optionally with the adapter windows each task
// uses; the negotiator checks the request's shape and every machine, then
// places the step there and sends the start order to its schedd, or
// resumes a Preempted step on the machines it had (JobResume, code 96).
// The answer is one integer: 0, or the refusal's code below. A refused
// request changes nothing.
#ifndef CM_STARTCOMMAND_H
#define CM_STARTCOMMAND_H

#include <cstdint>
#include <vector>

#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/StartParms.h"
#include "coremz/wire/Vector.h"

class cmMachine;
class cmStep;
class Node;

class StartCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;

    // Answers and their meaning.
    enum {
        START_OK = 0,
        PATTERN_MISMATCH = -1,  // a task's protocols differ from the first task's
        BAD_REQUEST = -1,       // the request could not be read
        NOT_RESUMABLE = -5,     // no such step; a Preempted step not preempted by the system
        NOT_PREPARED = -6,      // the connection carries no identity
        NOT_ADMINISTRATOR = -7,
        BAD_STATE = -9,             // not queued, or neither Idle nor Preempted
        MACHINE_UNAVAILABLE = -10,  // unknown, not available, or no free starter
        NO_INITIATOR = -11,         // no run class of the step's class, or none free
        REQ_NOT_MET = -12,          // requirements or adapters not met
        BAD_LAYOUT = -13,           // machine list does not fit the step's nodes
        INTERNAL_SCHEDULER = -14,
        OUT_OF_ORDER = -15,         // a machine reappears after another
        NO_SUCH_ADAPTER = -21,      // a named adapter is not on the machine, or not physical
        BAD_WINDOW_LIST = -22,      // window lists of unequal length, too few, or misaligned
        PROTOCOL_BOTH_MODES = -23,  // one protocol given with both subsystems
        UNKNOWN_PROTOCOL = -24,
        PROTOCOL_NOT_ALONE = -25,  // MPI_VOLI or PVM with another protocol
        BAD_SUBSYSTEM = -26        // unknown subsystem, or user space on a non-switch adapter
    };

    // Whether the machine can take the step; on success appends it to
    // machines. The caller holds the step's write lock, "classpath" for
    // write and then the machine's write lock (the class index comes
    // before the machine in the lock order).
    static int check_mach(cmStep *step, cmMachine *m, std::vector<cmMachine *> &machines);
    // The shape of the request (machine entries, adapter names, protocol
    // and subsystem patterns); changes nothing.
    static int verifyUsage(cmStep *step, const std::vector<cmMachine *> &machines,
                           const Vector<string> &devices, const Vector<string> &protocols,
                           const Vector<string> &subsystems);
    // Places the step on the machines (without or with adapter windows)
    // and starts it, or resumes a Preempted step. A failure gives back
    // every counter raised and every machine association made.
    int start_step(cmStep *step, std::vector<cmMachine *> &machines);
    int start_step_ext(cmStep *step, std::vector<cmMachine *> &machines,
                       const Vector<string> &devices, const Vector<string> &protocols,
                       const Vector<string> &subsystems, const Vector<int> &windows,
                       const Vector<uint64_t> &memory);
    // A Preempted step back on the machines it had, Resume Pending and
    // counted again; on failure it is Preempted again with nothing counted.
    static int reassign_step(cmStep *step);
    // A Preempted step resumed on the machines it had, when each can take
    // it again: counted again, Resume Pending, and the resume order queued
    // to its schedd. The scheduler that resumes in place (the default one)
    // uses it for a resume by command. The caller holds "Update Queues",
    // then the class index for write (classes: the machines' checks count
    // initiators under it; it is given up once they are done), then the
    // step's write lock.
    static int resume_in_place(cmStep *step, SemaphoreHolder &classes);

  private:
    // One instance of a node placed on one machine: what was raised, so
    // that a failed start can give it back exactly.
    struct Placed {
        cmMachine *machine;
        int initiators;
        int nodes_lowered;     // the class's available nodes were lowered by one
        int had_assigned;      // the machine's assigned mark before
        int exclusive_before;  // its not-shared amount before
    };
    int assign_step(cmStep *step, const std::vector<cmMachine *> &list, Node *node,
                    size_t node_index);
    int assign_step_ext(cmStep *step, const std::vector<cmMachine *> &list, Node *node,
                        size_t node_index, int &w, int A, const Vector<string> &devices,
                        const Vector<string> &subsystems, const Vector<string> &protocols,
                        const Vector<int> &windows, const Vector<uint64_t> &memory);
    void add_to_node(cmStep *step, size_t node_index, cmMachine *m);
    static int raise_counters(cmStep *step, cmMachine *m, int initiators, Placed &placed);
    static void lower_counters(cmStep *step, const Placed &placed);
    static void decrement_preempted_initiators(cmStep *step, int sign);
};

#endif
