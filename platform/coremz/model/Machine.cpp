#include "coremz/model/Machine.h"

#include <atomic>
#include <map>
#include <string>

#include "coremz/model/MzMachine.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

// Routing asks the peer of the calling thread's exchange for its version.
// A version never learned (a machine starts at 0) is unknown, as it is to
// a process with no peer at all: both ends of one link must agree on which
// settings a message carries, whatever kind of thread each runs on.
static const bool peer_version_installed = [] {
    Context::peer_version_of_thread = [](Thread *record) {
        int version = record->current_machine->getLastKnownVersion();
        return version > 0 ? version : -1;
    };
    return true;
}();

Semaphore Machine::MachineSync(1, 0, 0);
Machine *(*Machine::_allocFcn)() = nullptr;

namespace {

// Name to machine; guarded by Machine::MachineSync.
std::map<std::string, Machine *> &machine_table() {
    static std::map<std::string, Machine *> table;
    return table;
}

// Entries and removals of the table, changed under MachineSync (write).
std::atomic<uint64_t> &table_changes() {
    static std::atomic<uint64_t> changes{0};
    return changes;
}

bool machine_traces() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

Context *Machine::allocate() {
    if (_allocFcn) return _allocFcn();
    return new MzMachine();
}

Machine::Machine(const string &name) : _name(name), protocol_lock(1, 0, 0), last_known_version(0) {
    protocol_lock.set_lock_name("protocol lock");
}

Machine::~Machine() {}

int Machine::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == _name;
}

bool Machine::accepts_text(MZ_Specification specno, const string &text) {
    return specno != MZ_MachineName || _name.empty() || text == _name;
}

int Machine::do_insert(MZ_Specification specno, Element *value) {
    if (specno == MZ_MachineName && value != nullptr && value->type() == MZ_StringElement) {
        string text;
        value->to_string(text);
        if (!accepts_text(specno, text)) return 0;
    }
    return Context::do_insert(specno, value);
}

int Machine::get_ref(const char *label) {
    string who = _name;
    int n = Context::get_ref(label);
    if (machine_traces())
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

int Machine::rel_ref(const char *label) {
    string who = _name;
    int n = Context::rel_ref(label);
    if (machine_traces())
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

// Every routed list asks for the peer's version (some ten times a job of a
// schedd's resend or a job listing): the one word is read atomically,
// without the protocol lock, which its writers still take.
int Machine::getLastKnownVersion() {
    return std::atomic_ref<int>(last_known_version).load(std::memory_order_acquire);
}

void Machine::setLastKnownVersion(int version) {
    SemaphoreHolder hold(protocol_lock, SemaphoreHolder::WRITE, "protocol lock",
                         "void Machine::setLastKnownVersion(int)");
    std::atomic_ref<int>(last_known_version).store(version, std::memory_order_release);
}

Machine *Machine::do_find_machine(const char *name) {
    auto &t = machine_table();
    auto it = t.find(std::string(name ? name : ""));
    if (it == t.end()) return nullptr;
    it->second->get_ref("static Machine* Machine::do_find_machine(const char*)");
    return it->second;
}

uint64_t Machine::table_generation() { return table_changes().load(std::memory_order_acquire); }

Machine *Machine::find_machine(const char *name) {
    static const char *sig = "static Machine* Machine::find_machine(const char*)";
    SemaphoreHolder hold(MachineSync, SemaphoreHolder::READ, "MachineSync", sig);
    return do_find_machine(name);
}

Machine *Machine::get_machine(const char *host) {
    if (host == nullptr || *host == '\0') return nullptr;
    return find_machine(host);
}

int Machine::add_machine(Machine *m) {
    static const char *sig = "static int Machine::add_machine(Machine*)";
    if (m == nullptr) return 0;
    SemaphoreHolder hold(MachineSync, SemaphoreHolder::WRITE, "MachineSync", sig);
    auto &t = machine_table();
    int rc = t.emplace(std::string(m->_name.data()), m).second ? 1 : 0;
    if (rc) {
        m->get_ref(sig);
        table_changes().fetch_add(1, std::memory_order_acq_rel);
    }
    return rc;
}

int Machine::remove_machine(Machine *m) {
    static const char *sig = "static int Machine::remove_machine(Machine*)";
    if (m == nullptr) return 0;
    int rc = 0;
    {
        SemaphoreHolder hold(MachineSync, SemaphoreHolder::WRITE, "MachineSync", sig);
        auto &t = machine_table();
        auto it = t.find(std::string(m->_name.data()));
        if (it != t.end() && it->second == m) {
            t.erase(it);
            table_changes().fetch_add(1, std::memory_order_acq_rel);
            rc = 1;
        }
    }
    // The table's reference goes after the lock: it may free the machine.
    if (rc) m->rel_ref(sig);
    return rc;
}

void Machine::get_transaction_data(TransActionCounter *total) {
    static const char *sig = "static void Machine::get_transaction_data(TransActionCounter*)";
    if (total == nullptr) return;
    SemaphoreHolder hold(MachineSync, SemaphoreHolder::WRITE, "MachineSync", sig);
    for (auto &entry : machine_table()) total->accumData(entry.second->_transaction_counter);
}
