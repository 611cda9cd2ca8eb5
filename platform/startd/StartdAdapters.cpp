/*
 * Gathers the machine's network adapters and reports them, with the power mode, to the central
 * manager. readAdapterStanzas turns the configuration into plain structs, and
 * startdMachineAdapters turns those, or the host's own interfaces when there are none, into
 * adapter objects on a machine record. reportAdaptersAndPower encodes the startd's record into one
 * transaction, makes a second for the power mode and queues both; the answer to the first ends in
 * two file-level atomics behind the two getters. The keyboard notice is a path of its own that
 * moves the startd's keyboard time forward.
 */
#include "startd/StartdAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"

namespace {

// Both values are stored after the whole answer has been read, so a failed or cut-off exchange
// leaves the previous pair standing.
std::atomic<int> scheduler_type{-1};
std::atomic<int> preemption_support{-1};
const char *const record_label = "MzMachine *Startd::machineRecord()";

// An item code and its integer element; false when either is missing or
// the code is not the expected one.
bool read_item(MzStream &s, int expected, int &value) {
    int code = 0;
    if (!s.route(code) || code != expected) return false;
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    // The value is taken before the element is discarded, and the discard is also reached for an
    // element of the wrong type, so neither outcome leaks it.
    bool ok = e->type() == MZ_IntegerElement && e->to_int(value);
    Element::discard(e);
    return ok;
}

// Takes ownership of a: on return it is either on the list or deleted, so a caller must set its
// fields before the call and not touch it afterwards.
void add_adapter(MzMachine *m, MzAdapter *a) {
    // One adapter per name: a later stanza or address of the same name is
    // the same adapter.
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *x = m->adapter_list._list.next(cur); x != nullptr;
         x = m->adapter_list._list.next(cur))
        if (x->name == a->name) {
            // The first adapter of a name wins. An interface eth0 with two IPv4 addresses is
            // listed twice by getifaddrs; the second entry ends here and the adapter keeps the
            // first address.
            delete a;
            return;
        }
    m->adapter_list.insert_last(a);
}

void interface_adapters(MzMachine *m, const string &machine) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot list the network interfaces.\n", dprintf_command());
        return;
    }
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read. The family test also drops the IPv6 entries of an interface that has
        // both kinds.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
            continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        // Two characters are compared, so ib0 becomes infiniband while eth0 and bond0 become
        // ethernet.
        const bool ib = strncmp(i->ifa_name, "ib", 2) == 0;
        MzAdapter *a = new MzAdapter(string(i->ifa_name), string(ib ? "infiniband" : "ethernet"));
        a->interface_address = string(text);
        char mask[INET_ADDRSTRLEN] = {0};
        // The netmask is optional: without an IPv4 one the adapter is still added and its netmask
        // stays as constructed.
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET &&
            inet_ntop(AF_INET,
                      &reinterpret_cast<const struct sockaddr_in *>(i->ifa_netmask)->sin_addr, mask,
                      sizeof mask) != nullptr)
            a->interface_netmask = string(mask);
        a->interface_name = machine;
        add_adapter(m, a);
    }
    freeifaddrs(list);
}

}  // namespace

void readAdapterStanzas(MzConfig &c, const string &machine, std::vector<StartdAdapterStanza> &out) {
    static const char *sig = "void readAdapterStanzas(MzConfig&, const string&, ...)";
    // Cleared before the first return, so a machine without a stanza leaves an empty vector rather
    // than the entries of an earlier read. startdMachineAdapters takes empty to mean the host's
    // interfaces.
    out.clear();
    RefHolder<ConfigStanza> ms =
        RefHolder<ConfigStanza>::adopt(c.get_stanza(machine.data(), STANZA_MACHINE), sig);
    if (!ms) return;
    string names = ms->get_string("adapter_stanzas");
    // The names are already in a string of their own, so the machine's stanza is let go before the
    // first adapter stanza is fetched and one stanza is held at a time.
    ms.release();
    const char *p = names.data();
    // Any run of blanks, tabs and commas separates labels, so "a, b" gives a and b. After a
    // trailing separator p stands on the terminating null, start equals p, no label is made and
    // the loop ends.
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        if (p == start) continue;
        string label(start, int(p - start));
        RefHolder<ConfigStanza> as =
            RefHolder<ConfigStanza>::adopt(c.get_stanza(label.data(), STANZA_ADAPTER), sig);
        if (!as) {
            dprintfx(D_ALWAYS, "%s: The adapter stanza %s named by machine %s does not exist.\n",
                     dprintf_command(), label.data(), machine.data());
            continue;
        }
        StartdAdapterStanza a;
        a.name = as->get_string("adapter_name", label.data());
        a.network_type = as->get_string("network_type");
        a.interface_address = as->get_string("interface_address");
        a.interface_netmask = as->get_string("interface_netmask");
        a.interface_name = as->get_string("interface_name", machine.data());
        a.network_id = as->get_int64("network_id", 1);
        as.release();
        out.push_back(a);
    }
}

// Appends to the list without clearing it, so a second call with the same configured adapters adds
// nothing: their names are already there. cpus matters for switch adapters alone.
void startdMachineAdapters(MzMachine *m, const string &machine, int cpus,
                           const std::vector<StartdAdapterStanza> &configured) {
    if (m == nullptr) return;
    if (configured.empty()) {
        interface_adapters(m, machine);
        return;
    }
    for (const StartdAdapterStanza &c : configured) {
        // The type must be exactly "switch"; any other text, an empty one included, gives a plain
        // adapter.
        MzAdapter *a = c.network_type == "switch"
                           ? new MzSwitchAdapter(c.name, c.network_type, cpus)
                           : new MzAdapter(c.name, c.network_type);
        a->interface_address = c.interface_address;
        a->interface_netmask = c.interface_netmask;
        a->interface_name = c.interface_name;
        // Plain adapters get no network id from the stanza. The test for a positive number comes
        // before the cast to unsigned, which would make a huge id of a negative one: 7 stays 7,
        // while 0 and -5 become 1.
        if (MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a))
            sw->network_id = static_cast<unsigned long>(c.network_id > 0 ? c.network_id : 1);
        add_adapter(m, a);
    }
}

int startdSchedulerType() { return scheduler_type.load(); }
int startdPreemptionSupport() { return preemption_support.load(); }

// Encoding here rather than in do_command means that the machine is not needed once the
// constructor returns; reportAdaptersAndPower gives up its reference right after. With a null
// machine or a failed encoding _buffered stays false, and do_command then fails without sending
// the datum.
SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(MzMachine *machine)
    : OutboundTransAction(MZ_CMD_SEND_ALL_ADAPTERS, MZ_SOCKET_STREAM) {
    if (machine) {
        MzStream out(&_buffer, 0);
        out.setRouteFlag(SEND_ALL_ADAPTERS_ROUTE_FLAG);
        _buffered = Element::route_encode(out, machine) && out.endofrecord(1);
        out.setRouteFlag(0);
    }
    if (!_buffered) dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer the machine record.\n");
}

// The encoded bytes belong to this object. When nothing was encoded the pointer is still null,
// which free accepts.
SendAllAdaptersOutboundTransaction::~SendAllAdaptersOutboundTransaction() { free(_buffer.dptr); }

void SendAllAdaptersOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // route takes its argument by reference, so it gets a copy of the pointer and length, and
    // _buffer keeps the pointer that the destructor frees.
    datum copy = _buffer;
    if (!_buffered || !s.route(copy) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send the adapter list.\n");
        _result = 0;
        return;
    }
    s.decode();
    int sched = 0, preempt = 0, end = 0;
    // The chain reads in wire order and stops at the first mismatch; a wrong item code or a
    // missing 4001 makes the whole answer count as unread.
    _result = s.skiprecord() && read_item(s, 17038, sched) && read_item(s, 17080, preempt) &&
              s.route(end) && end == 4001;
    if (!_result) {
        dprintfx(D_ALWAYS, "SendAllAdapters: the central manager's answer cannot be read.\n");
        return;
    }
    scheduler_type = sched;
    preemption_support = preempt;
    dprintfx(D_FULLDEBUG,
             "SendAllAdapters: scheduler type %d, preemption support %d at the central "
             "manager.\n",
             sched, preempt);
}

PowerStatusOutboundTransaction::PowerStatusOutboundTransaction(int mode)
    : OutboundTransAction(MZ_CMD_POWER_STATUS, MZ_SOCKET_STREAM), _mode(mode) {}

void PowerStatusOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    int mode = _mode;
    if (!s.route(mode) || !s.endofrecord(1)) {
        _result = 0;
        return;
    }
    s.decode();
    int ack = 0;
    // _result says whether an answer arrived, not whether it was favourable: an answer of -1 is
    // logged but leaves _result at 1. If nothing could be read, ack is still 0 and the log shows
    // that.
    _result = s.skiprecord() && s.route(ack);
    if (!_result || ack != 1)
        dprintfx(D_ALWAYS, "PowerStatus: the central manager did not take it (%d).\n", ack);
}

void XEventInboundTransaction::do_command() {
    // The notice carries no time, so the moment of its handling counts as the moment of use.
    // Without a startd object it is dropped and still counts as done.
    if (Startd *d = Startd::theStartd) d->keyboardUsed(int64_t(time(nullptr)));
    _result = 1;
}

void Startd::reportAdaptersAndPower() {
    if (shuttingDown()) return;
    RefHolder<MzMachine> m = RefHolder<MzMachine>::adopt(machineRecord(), record_label);
    OutboundTransAction *adapters = new SendAllAdaptersOutboundTransaction(m.get());
    m.release();
    OutboundTransAction *power = new PowerStatusOutboundTransaction(POWER_MODE_NORMAL);
    for (OutboundTransAction *tx : {adapters, power}) {
        // The holder keeps the transaction alive through the loop body, because its command is
        // still asked for in the log line after queueCollector has had it.
        RefHolder<OutboundTransAction> held(tx, "void Startd::reportAdaptersAndPower()");
        if (queueCollector(tx) == 0)
            dprintfx(D_ALWAYS, "%s: Cannot send %s: no central manager is known.\n", myName(),
                     tx->command() == MZ_CMD_SEND_ALL_ADAPTERS ? "the adapter list"
                                                               : "the power status");
    }
}

// Keeps the latest time when several threads report. A failed exchange reloads before, and the
// loop ends once when is stored or no longer newer. With 100 stored and 105 arriving, if another
// thread stores 110 first, before becomes 110 and 110 stays.
void Startd::keyboardUsed(int64_t when) {
    int64_t before = _keyboard_time.load();
    while (when > before && !_keyboard_time.compare_exchange_weak(before, when)) {
    }
}

void registerStartdAdapters(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_X_EVENT, "XEvent", &CommandDriver<XEventInboundTransaction>::run);
}
