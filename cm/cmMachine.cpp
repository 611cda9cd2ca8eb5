/*
 * Builds the negotiator's record of a machine and ties it to the daemon's shared tables. The
 * constructor claims the next index and table slot under the machine number lock, and cmInit later
 * presents the machine to the negotiator. The destructor gives up the run class records and the
 * reference on the machine group.
 */
#include "cm/cmMachine.h"

#include "cm/ClassRec.h"
#include "cm/cm.h"
#include "cm/cmStep.h"
#include "cm/cmMachineGroup.h"
#include "coremz/debug.h"

cmMachine::cmMachine(const string &name)
    : MzMachine(name), machine_lock(1, 0, 0), pending_steps(step_compare), running_steps(step_compare),
      runclasses(runclass_name_compare), assigned_steps(step_compare), schedd_steppath(step_compare) {
    static const char *who = "cmMachine constructor";
    state_flags = NOT_ACCOUNTED;
    schedd_state = SCHEDD_DOWN;
    startd_state = "Down";
    cm *negotiator = cm::thecm;
    // Without a negotiator the machine is still usable as a record, but it gets no index and no
    // table slot.
    if (negotiator == nullptr) return;
    if (dprintf_flag_is_set(D_LOCKING)) dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
    // Reading the number, filling the slot and counting up must be one step: with MachineNumber at
    // 3, two machines built at once could both take slot 3. Under the lock one gets 3 and the next
    // 4.
    negotiator->machine_number_lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
    machine_index = negotiator->MachineNumber;
    negotiator->machine_table[machine_index] = this;
    negotiator->MachineNumber++;
    negotiator->machine_number_lock.v();
    if (dprintf_flag_is_set(D_LOCKING)) dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
    // The negotiator's CPU and MCM managers are registered here once the
    // machine's managers exist.
}

namespace {
void delete_runclass(RunClassRec *r, void *, void *) { delete r; }
}  // namespace

cmMachine::~cmMachine() {
    cleanAllSummary();
    runclasses.do_scan(delete_runclass, nullptr, nullptr);
    setMachineGroup(nullptr);
}

Element *cmMachine::fetch(MZ_Specification spec) {
    // The reservation list is answered here, as an array of ids built for this call; other
    // specifications go to the core machine.
    if (static_cast<int>(spec) == SPEC_RESERVATION_LIST) {
        build_reservation_list();
        std::vector<string> ids;
        for (int i = 0; i < reservation_list.size(); i++) ids.push_back(reservation_list[i]);
        return allocate_array(ids);
    }
    return MzMachine::fetch(spec);
}

void cmMachine::cmInit(const string &n) {
    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index, 0);
    // Adapters and the ConsumableCpus resource come with the core machine's
    // configuration; without them the initial amount stays 0.
    (void)n;
    consumable_cpus = 0;
    if (cm::thecm) cm::thecm->incMachineIndex(this);
}

void cmMachine::setMachineGroup(cmMachineGroup *g) {
    static const char *label = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    // Must come before the release: if this machine held the only reference, releasing and
    // retaking the same group would delete it at count 0 and then use it.
    if (g == machine_group) return;
    if (machine_group) machine_group->rel_ref(label);
    machine_group = g;
    if (g) g->get_ref(label);
}
