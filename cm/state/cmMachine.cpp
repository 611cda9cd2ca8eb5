/*
 * Keeps the negotiator's view of one machine: its slot in the machine table, its group, its
 * outgoing queues and its lock. A machine files itself in the table when constructed and is taken
 * out when destroyed, both under the machine number lock. Orders for its schedd and startd go
 * through queues made at the first order and kept until the machine ends. A separate function
 * lists the configured machines from a cached result, renewed when the configuration or the
 * machine table changes.
 */
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"

#include "cm/state/ClassRec.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachineGroup.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/runtime/debug.h"

#include <ctime>
#include <vector>
#include <mutex>
#include <memory>

cmMachine::cmMachine(const string &name)
    : MzMachine(name),
      machine_lock(1, 0, 0),
      pending_steps(step_compare),
      running_steps(step_compare),
      runclasses(runclass_name_compare),
      assigned_steps(step_compare),
      schedd_steppath(step_compare) {
    static const char *who = "cmMachine constructor";
    // Every CPU and MCM manager the core builds for a machine is the
    // negotiator's.
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    machine_lock.set_lock_name("cm_machine");
    state_flags = NOT_ACCOUNTED;
    schedd_state = SCHEDD_DOWN;
    startd_state = "Down";
    RequirementMemo::machinesChanged();
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Without a negotiator the machine is filed in no table and takes no number.
    if (negotiator == nullptr) return;
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
    PlainHold number(negotiator->machine_number_lock, PlainHold::WRITE);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
    // MachineNumber is the next free slot: at 3 the machine gets index 3 and the number becomes 4.
    // Reading, filing and raising it happen under one write lock, or two machines built at once
    // could take the same slot.
    machine_index = negotiator->MachineNumber;
    negotiator->machine_table[machine_index] = this;
    negotiator->MachineNumber++;
    number.release();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
    // The negotiator's CPU and MCM managers are registered here once the
    // machine's managers exist.
}

namespace {
void delete_runclass(RunClassRec *r, void *, void *) { delete r; }
}  // namespace

cmMachine::~cmMachine() {
    RequirementMemo::machinesChanged();
    if (NegotiatorContext *negotiator = NegotiatorContext::the()) {
        // The table must lose this machine wherever it sits: the daemon's
        // teardown walks it to reach every machine still alive. The slot the
        // index names holds it unless the index was changed after filing.
        PlainHold number(negotiator->machine_number_lock, PlainHold::WRITE);
        Vector<cmMachine *> &table = negotiator->machine_table;
        if (machine_index >= 0 && machine_index < table.size() && table[machine_index] == this) {
            // The slot is emptied rather than removed, so the other machines keep their indexes
            // and walkers of the table must expect null.
            table[machine_index] = nullptr;
        } else {
            for (int i = 0; i < table.size(); i++)
                if (table[i] == this) table[i] = nullptr;
        }
    }
    if (schedd_queue) schedd_queue->rel_ref("cmMachine::~cmMachine()");
    if (startd_queue) startd_queue->rel_ref("cmMachine::~cmMachine()");
    // The list holds plain pointers to its records, so they are deleted here one by one.
    runclasses.do_scan(delete_runclass, nullptr, nullptr);
    cleanAllSummary();
    // Gives back the reference held on the group.
    setMachineGroup(nullptr);
}

Element *cmMachine::fetch(MZ_Specification specno) {
    if (static_cast<int>(specno) == SPEC_RESERVATION_LIST) {
        // The list is rebuilt for each request, so the answer reflects the reservations at that
        // moment. Other specifications go to the base class.
        build_reservation_list();
        std::vector<string> ids;
        for (int i = 0; i < reservation_list.size(); i++) ids.push_back(reservation_list[i]);
        return allocate_array(ids);
    }
    return MzMachine::fetch(specno);
}

void cmMachine::cmInit(const string &n) {
    RequirementMemo::machinesChanged();
    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index,
             0);
    // Run policy and consumable resources (ConsumableCpus among them) from
    // the machine's stanza, else the "default" machine stanza.
    consumable_cpus = 0;
    MzConfig *c = NegotiatorContext::the() ? NegotiatorContext::the()->cm_config : nullptr;
    RefHolder<ConfigStanza> s =
        RefHolder<ConfigStanza>::adopt(c ? c->find_stanza(n.data(), STANZA_MACHINE) : nullptr,
                                       "void cmMachine::cmInit(const string&)");
    // With no negotiator, configuration or matching stanza this is skipped, and consumable_cpus
    // stays at the 0 set above.
    if (s) readRunpolicy(*s);
    s.release();
    if (NegotiatorContext::the()) NegotiatorContext::the()->incMachineIndex(this);
}

void cmMachine::setMachineGroup(cmMachineGroup *g) {
    static const char *label = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    // Setting the same group again must stop here: releasing first could free the group before the
    // new reference is taken.
    if (g == machine_group) return;
    if (machine_group) machine_group->rel_ref(label);
    machine_group = g;
    if (g) g->get_ref(label);
}

namespace {
// Takes an order over that cannot be sent: it is cancelled and released.
int drop_order(OutboundTransAction *tx) {
    if (tx == nullptr) return 0;
    // Keeps the order alive across cancel(); it may be freed when the holder goes out of scope.
    RefHolder<OutboundTransAction> dropped(tx, "cmMachine queue");
    tx->cancel();
    return 0;
}
}  // namespace

// Returns 1 when the order was queued and 0 when it was null or had to be dropped. In the last
// case the order is already cancelled and may be gone, so the caller must not use it unless it
// holds its own reference.
int cmMachine::queueSchedd(OutboundTransAction *tx) {
    MzNetProcess *p = MzNetProcess::theMzNetProcess;
    if (tx == nullptr) return 0;
    std::unique_lock<std::mutex> l(queue_mutex);
    if (schedd_queue == nullptr) {
        if (p == nullptr || p->scheddPort() <= 0 || name().empty()) {
            // Unlocked first, so that cancelling the order does not run under queue_mutex.
            l.unlock();
            return drop_order(tx);
        }
        schedd_queue = new MachineQueue(name().data(), p->scheddPort(), MZ_SOCKET_STREAM);
    }
    // The pointer is read under the mutex that guards its creation. The queue itself stays until
    // the machine is destroyed, so enQueue can run unlocked.
    MachineQueue *q = schedd_queue;
    l.unlock();
    q->enQueue(tx, this);
    return 1;
}

// Works like queueSchedd, with a second way to reach the startd: when no startd port is set, a
// startd on this same host is reached through a Unix socket in the communication directory. A
// remote machine without a port has its order dropped.
int cmMachine::queueStartd(OutboundTransAction *tx) {
    MzNetProcess *p = MzNetProcess::theMzNetProcess;
    if (tx == nullptr) return 0;
    std::unique_lock<std::mutex> l(queue_mutex);
    if (startd_queue == nullptr) {
        if (p != nullptr && p->startdPort() > 0) {
            startd_queue = new MachineQueue(name().data(), p->startdPort(), MZ_SOCKET_STREAM);
        } else if (p != nullptr && name() == Listener::local_host() &&
                   !p->commDirectory().empty()) {
            string path = p->commDirectory();
            // For the directory /tmp/comm the path becomes /tmp/comm/ followed by the socket's
            // file name.
            path += "/";
            path += StartdUnixStreamFileName;
            startd_queue = new MachineQueue(path.data(), MZ_SOCKET_STREAM);
        } else {
            l.unlock();
            return drop_order(tx);
        }
    }
    MachineQueue *q = startd_queue;
    l.unlock();
    q->enQueue(tx, this);
    return 1;
}

namespace {

// The configured machines as found last, for the configuration read and
// the state of the machine table they were found in: every status query
// walks them, and finding each by name again costs a look-up per machine.
// The list holds no references: while the table has not changed, each of
// its machines is still in the table, which holds one.
struct ConfiguredList {
    std::mutex lock;
    // Needed because an empty list would otherwise match a null reading at generation 0 and pass
    // for a finished one.
    bool made = false;
    std::weak_ptr<const void> reading;  // identity only
    uint64_t generation = 0;
    std::vector<cmMachine *> machines;

    // Two pointers belong to the same reading when neither orders before the other by owner. This
    // works even after the remembered reading has expired, and since the weak pointer keeps the
    // control block allocated, a new reading cannot be mistaken for the old one.
    bool holds(const std::shared_ptr<const void> &r, uint64_t g) const {
        return made && generation == g && !reading.owner_before(r) && !r.owner_before(reading);
    }
};

ConfiguredList &configured_list() {
    static ConfiguredList list;
    return list;
}

}  // namespace

// Returns the machines with one reference each, taken under the caller's label, which the caller
// must release. The result is empty when there is no configuration.
std::vector<cmMachine *> configured_machines(NegotiatorContext &negotiator, const char *caller) {
    std::vector<cmMachine *> out;
    // Held until the references are taken. The cached pointers are valid only as long as the table
    // keeps its machines, so releasing this earlier could leave a pointer to a freed machine.
    SemaphoreHolder sync(Machine::MachineSync, SemaphoreHolder::READ, "MachineSync", caller);
    MzConfig *c = negotiator.cm_config;
    if (c != nullptr) {
        std::shared_ptr<const void> reading = c->reading();
        const uint64_t generation = Machine::table_generation();
        ConfiguredList &list = configured_list();
        std::lock_guard<std::mutex> hold(list.lock);
        if (!list.holds(reading, generation)) {
            list.machines.clear();
            StanzaSet set = c->select_tree(STANZA_MACHINE);
            for (int i = 0; i < set.count(); i++) {
                ConfigStanza *s = set[i];
                // The default stanza supplies settings for other machines and is no machine
                // itself.
                if (s == nullptr || s->is_default()) continue;
                // The table keeps the machine: the list holds no reference.
                RefHolder<Machine> m =
                    RefHolder<Machine>::adopt(Machine::do_find_machine(s->name().data()), caller);
                // A configured machine that is not in the table is left out: with stanzas for a
                // and b and only a in the table, the list holds just a.
                if (!m) continue;
                if (cmMachine *cm_m = dynamic_cast<cmMachine *>(m.get()))
                    list.machines.push_back(cm_m);
            }
            // The reading and generation stored are those fetched before the walk, so the list is
            // marked with the state it was built from.
            list.reading = reading;
            list.generation = generation;
            list.made = true;
        }
        out.reserve(list.machines.size());
        for (cmMachine *m : list.machines) {
            m->get_ref(caller);
            out.push_back(m);
        }
    }
    sync.release();
    return out;
}

// Takes the machine's lock exclusively, with a log line before and after the wait, so a thread
// stuck here shows a request without a matching acquire. The caller passes its own signature as
// the label.
void cmMachine::lockTraced(const char *sig) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, name().data());
    machine_lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, name().data());
}

void cmMachine::readLockTraced(const char *sig) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, name().data());
    // Shared with other readers, unlike the p() in lockTraced; both kinds of hold are ended by
    // unlockTraced.
    machine_lock.pr();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, name().data());
}

void cmMachine::unlockTraced(const char *sig) {
    machine_lock.v();
    // The name is read after the lock is given up, so the caller needs a reference that keeps the
    // machine alive through this call.
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, name().data());
}
