/*
 * Decides which of a step's requirements an adapter serves and counts switch windows in and out.
 * canService enters the accepted requirements in the allocation record and returns how many
 * instances fit, but takes no window. assign then raises used_windows and fills a usage, release
 * lowers it by the count in that usage, and take raises it again for a usage that already holds
 * windows. The switch versions fall back on the plain ones for work that involves no window.
 */
#include "coremz/model/MzAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/SemaphoreHolder.h"

int MzAdapter::_can_service_when = MzAdapter::NOW;
uint64_t MzSwitchAdapter::_use_fabric_global = 0;

// ----------------------------------------------------------- allocations

namespace {

class AdapterAllocation : public MzAdapter_Allocation {};

// The step's requirements that the adapter takes and that no adapter of
// the allocation's table has satisfied yet are entered in alloc; their
// number.
int take_requirements(MzAdapter &a, Node &node, MzAdapter_Allocation *alloc) {
    Step *s = node.step;
    if (s == nullptr || alloc == nullptr) return 0;
    int taken = 0;
    // The walk starts from a null cursor, which next moves along the list.
    UiLink<AdapterReq> *cur = nullptr;
    for (AdapterReq *r = s->adapters._list.next(cur); r != nullptr;
         r = s->adapters._list.next(cur)) {
        if (!a.accepts(*r)) continue;
        // Compared by pointer, so two requirements with the same name are entered separately,
        // while a second call with the same record takes nothing new and returns 0.
        if (std::find(alloc->satisfied_reqs.begin(), alloc->satisfied_reqs.end(), r) !=
            alloc->satisfied_reqs.end())
            continue;
        alloc->addSatisfiedReq(r);
        taken++;
    }
    return taken;
}

}  // namespace

MzAdapter_Allocation *MzAdapter_Allocation::createAdapterAllocation(MzAdapter *adapter,
                                                                    void *table) {
    MzAdapter_Allocation *a = new AdapterAllocation;
    a->adapter = adapter;
    a->owner_table = table;
    return a;
}

string &MzAdapter_Allocation::format(string &out, const string &indent) {
    out = indent;
    out += "adapter ";
    out += adapter != nullptr ? adapter->name.data() : "(none)";
    out += ": ";
    out += satisfied_count;
    out += " requirement(s) satisfied, ";
    out += windows;
    out += " window(s)";
    return out;
}

int CpuUsage::get_ref(const char *) {
    PlainHold hold(ref_lock, PlainHold::WRITE);
    return ++ref_count;
}

int CpuUsage::rel_ref(const char *) {
    // The new count is kept in a local and the hold ends with the inner block, because ref_lock
    // and ref_count are members of the object that the delete destroys.
    int n;
    {
        PlainHold hold(ref_lock, PlainHold::WRITE);
        n = --ref_count;
    }
    if (n == 0) delete this;
    return n;
}

void CpuUsage::addMcmIds(const std::vector<int> &ids) {
    for (int id : ids) {
        // The list is searched again for each id, so repeats within ids are dropped too: {1, 2}
        // given {2, 3, 3} becomes {1, 2, 3}.
        bool known = false;
        for (int m : mcm_ids) known = known || m == id;
        if (!known) mcm_ids.push_back(id);
    }
}

// --------------------------------------------------------------- adapters

string MzAdapter::EvaluateAdapterPhysnet(const string &address, const string &netmask) {
    struct in_addr a, m;
    if (address.empty() || netmask.empty() || inet_pton(AF_INET, address.data(), &a) != 1 ||
        inet_pton(AF_INET, netmask.data(), &m) != 1)
        return string();
    struct in_addr net;
    net.s_addr = a.s_addr & m.s_addr;
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &net, text, sizeof text) == nullptr) return string();
    return string(text);
}

void MzAdapterUsage::describeUse(const MzAdapter &a, const AdapterReq &r) {
    adapter_name = a.name;
    interface_address = a.interface_address;
    interface_netmask = a.interface_netmask;
    physnet = a.physnet();
    protocol = r.comm;
    subsystem = r.subsystem;
    sharing = r.sharing;
}

string MzAdapterUsage::format() const {
    string out = adapter_name;
    out += "(";
    out += protocol;
    out += subsystem == AdapterReq::IP ? ",IP," : ",US,";
    out += subsystem == AdapterReq::IP ? -1 : window;
    out += sharing == AdapterReq::NOT_SHARED ? ",Not Shared," : ",Shared,";
    // Bytes to whole megabytes, rounded down: 3 << 20 prints as 3, and anything below 1 << 20 as
    // 0.
    out += static_cast<long long>(static_cast<uint64_t>(memory) >> 20);
    out += "M)";
    if (out.length() > 128) {
        // 123 characters plus the four of the ending make 127, so a shortened text stays within
        // the limit and still closes its bracket.
        out = out.substr(0, 123);
        out += "...)";
    }
    return out;
}

int MzAdapterUsage::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == adapter_name;
}

int MzAdapter::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == name;
}

int MzAdapter::routeFastPath(MzStream &s) {
    int rc = route_described_fields(s);
    // Sending an adapter says nothing about whether it is still reported, so the flag is set on
    // decoding alone, and then only if the fields were routed.
    if (rc && mzstream_decoding(s)) current = true;
    return rc;
}

string MzAdapter::text() const {
    string out = name;
    out += "(";
    out += network_type;
    out += ",";
    out += interface_address;
    out += ")";
    return out;
}

string MzSwitchAdapter::text() const {
    string out = name;
    out += "(";
    out += network_type;
    out += ",";
    out += interface_address;
    out += ",";
    out += usableWindows(-1);
    out += "/";
    out += total_windows;
    out += " windows)";
    return out;
}

bool MzAdapter::accepts(const AdapterReq &r) const {
    // The mode is tested before the names, so a user-space requirement is refused even when it
    // names this very adapter.
    if (r.name.empty() || r.subsystem == AdapterReq::US) return false;
    return r.name == name || (!network_type.empty() && r.name == network_type);
}

bool MzSwitchAdapter::accepts(const AdapterReq &r) const {
    // These two names match whatever the adapter is called, and the requirement's mode is not
    // looked at: IP over the switch is accepted as well.
    if (r.name == "sn_single" || r.name == "sn_all") return true;
    return !r.name.empty() && (r.name == name || (!network_type.empty() && r.name == network_type));
}

int MzAdapter::usableWindows(int) const { return INT_MAX; }

int MzAdapter::canService(Node &node, MzAdapter_Allocation *alloc, int, int, MzError **err) {
    // When err is given, the error already in *err is passed to the new one, so the caller must
    // set *err to null or to a valid error before the call.
    if (!current) {
        if (err != nullptr)
            *err = new MzError(0, MzError::ERROR, *err,
                               "Adapter %s is no longer reported by its machine.", name.data());
        return 0;
    }
    if (take_requirements(*this, node, alloc) > 0) return INT_MAX;
    if (err != nullptr)
        *err = new MzError(0, MzError::ERROR, *err, "Adapter %s serves no requirement of the step.",
                           name.data());
    return 0;
}

int MzAdapter::canServiceStartedJob(MzAdapterUsage *, int, int) { return INT_MAX; }

MzError *MzAdapter::assign(AdapterReq &r, Context *usage, int, MzAdapter_Allocation *, int,
                           int instances) {
    if (MzAdapterUsage *u = dynamic_cast<MzAdapterUsage *>(usage)) {
        // An empty adapter name marks a usage not described yet. Later calls add to its instances
        // but keep the description of the first requirement.
        if (u->adapter_name.empty()) u->describeUse(*this, r);
        u->adapter = this;
        u->instances += instances;
    }
    return nullptr;
}

void MzAdapter::release(MzAdapterUsage &usage) {
    usage.instances = 0;
    usage.windows = 0;
}

MzError *MzAdapter::take(MzAdapterUsage &usage) {
    usage.adapter = this;
    return nullptr;
}

int MzSwitchAdapter::usableWindows(int f) const {
    // A negative fabric skips the fabric test; a fabric other than the adapter's own has no
    // windows here.
    if (!ready || (f >= 0 && f != fabric)) return 0;
    return std::max(0, total_windows - used_windows);
}

int MzSwitchAdapter::canService(Node &node, MzAdapter_Allocation *alloc, int, int, MzError **err) {
    auto fail = [&](const char *why) {
        if (err != nullptr)
            *err = new MzError(0, MzError::ERROR, *err, "Switch adapter %s: %s.", name.data(), why);
        return 0;
    };
    if (!ready) return fail("the adapter is not ready");
    if (!current) return fail("the adapter is no longer reported by its machine");
    // Remembers where this call's entries begin, so that requirements entered by earlier calls are
    // not counted in per_instance.
    const size_t before = alloc != nullptr ? alloc->satisfied_reqs.size() : 0;
    const int taken = take_requirements(*this, node, alloc);
    if (taken == 0) return fail("no requirement of the step uses it");
    // One window per instance for each user-space requirement it serves;
    // IP over the switch takes none.
    int per_instance = 0;
    if (alloc != nullptr)
        for (size_t i = before; i < alloc->satisfied_reqs.size(); i++)
            if (alloc->satisfied_reqs[i]->subsystem == AdapterReq::US) per_instance++;
    if (alloc != nullptr) alloc->windows = per_instance;
    if (per_instance == 0) return INT_MAX;
    const int free_windows = usableWindows(-1);
    // Whole instances only: 5 free windows at 2 per instance serve 2 instances and leave one
    // window over.
    const int n = per_instance > 0 ? free_windows / per_instance : 0;
    if (n <= 0) {
        if (alloc != nullptr) {
            // take_requirements appended its entries at the end, so cutting off the last taken
            // ones restores the record. Without this the requirements would look satisfied and the
            // next attempt would skip them.
            alloc->satisfied_reqs.resize(alloc->satisfied_reqs.size() - taken);
            alloc->satisfied_count -= taken;
        }
        return fail("no free window");
    }
    return n;
}

int MzSwitchAdapter::canServiceStartedJob(MzAdapterUsage *usage, int, int) {
    if (!ready) return 0;
    // The windows this usage holds are already in used_windows, so a full adapter would show 0
    // free; a step that holds some is still told at least 1.
    if (usage != nullptr && usage->windows > 0) return std::max(1, usableWindows(-1));
    return usableWindows(-1);
}

MzError *MzSwitchAdapter::assign(AdapterReq &r, Context *usage, int, MzAdapter_Allocation *, int,
                                 int instances) {
    if (!ready)
        return new MzError(0, MzError::ERROR, nullptr, "Switch adapter %s is not ready.",
                           name.data());
    // IP over the switch takes no window.
    if (r.subsystem != AdapterReq::US) return MzAdapter::assign(r, usage, 0, nullptr, 0, instances);
    if (usableWindows(-1) < instances)
        return new MzError(0, MzError::ERROR, nullptr,
                           "Switch adapter %s has no free window for requirement %s.", name.data(),
                           r.name.data());
    // Read before the count goes up, as it becomes the usage's window: on an unused adapter a
    // first call for 2 instances gets window 0 and the next call gets window 2.
    const int first = used_windows;
    used_windows += instances;
    // The windows are counted even if usage is null or of another type; such a call has no usage
    // to hand to release later.
    if (MzAdapterUsage *u = dynamic_cast<MzAdapterUsage *>(usage)) {
        if (u->adapter_name.empty()) u->describeUse(*this, r);
        u->adapter = this;
        // Further calls on the same usage add to its windows but leave window at the first one
        // handed out.
        if (u->windows == 0) u->window = first;
        u->windows += instances;
        u->instances += instances;
    }
    return nullptr;
}

MzError *MzSwitchAdapter::take(MzAdapterUsage &usage) {
    usage.adapter = this;
    if (usage.windows <= 0) return nullptr;
    // An adapter that is not ready shows 0 free windows, so a usage that holds windows is refused
    // here too.
    if (usableWindows(-1) < usage.windows)
        return new MzError(0, MzError::ERROR, nullptr,
                           "Switch adapter %s has %d free windows, the step holds %d.", name.data(),
                           usableWindows(-1), usage.windows);
    used_windows += usage.windows;
    return nullptr;
}

void MzSwitchAdapter::release(MzAdapterUsage &usage) {
    // Must run before the plain release, which sets usage.windows to 0. After that reset, a second
    // release of the same usage subtracts nothing.
    used_windows = std::max(0, used_windows - usage.windows);
    MzAdapter::release(usage);
}

int MzSwitchAdapter::check_affinity_usage(AdapterReq *r, int wanted,
                                          std::vector<MzAdapterUsage *> &usages, int when, int) {
    if (r == nullptr || wanted < 1 || !ready || !accepts(*r)) return 0;
    // Ideal service ignores what is in use.
    const int windows = when == 1 ? std::max(0, total_windows) : usableWindows(-1);
    // With 5 windows, 4 of them in use and 3 tasks wanted, this is 3 when `when` is 1 and 1
    // otherwise. used_windows is left alone: the new usages describe a possible placement and
    // reserve nothing.
    const int n = std::min(wanted, windows);
    for (int i = 0; i < n; i++) {
        MzAdapterUsage *u = new MzAdapterUsage;
        u->adapter = this;
        u->windows = 1;
        u->instances = 1;
        u->get_ref("MzSwitchAdapter::check_affinity_usage");
        usages.push_back(u);
    }
    return n;
}
