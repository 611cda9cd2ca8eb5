// A machine's network adapters as the scheduler sees them: which of a
// step's adapter requirements an adapter serves and for how many task
// instances, the windows it hands out per fabric, and the per-step records
// of what it handed out (MzAdapter_Allocation for the step being placed,
// MzAdapterUsage for a step that runs) and of the CPUs a task was bound to
// (CpuUsage).
//
// An adapter serves a requirement when the requirement names the adapter or
// its network type; a switch adapter also serves the requirements that ask
// for any one switch network ("sn_single") or for all of them ("sn_all").
// Only a switch adapter serves user space (US). A plain adapter (IP) serves
// any number of instances; a switch adapter serves as many as its free
// windows allow, counting one window per requirement it serves, and only
// while it is ready.
//
// On the wire an adapter travels by its name (its key in the machine's
// adapter list) with its reported values: name, network type, interface
// address, netmask and name, and for a switch adapter its window count and
// network id. What the negotiator keeps of its own (windows in use, whether the
// startd still reports the adapter) does not travel.
#ifndef COREMZ_MZADAPTER_H
#define COREMZ_MZADAPTER_H

#include <climits>
#include <cstdint>
#include <vector>

#include "coremz/model/AdapterReq.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/BitArray.h"
#include "coremz/wire/Context.h"

class Node;
class Step;
class MzAdapter;
class MzAdapterUsage;

// What one adapter serves of one step on one machine while the step is
// placed: the requirements it satisfied and the windows it set aside. The
// record keeps a link to the table that owns it (opaque here).
class MzAdapter_Allocation {
  public:
    virtual ~MzAdapter_Allocation() {}

    // A new record for adapter, owned by table.
    static MzAdapter_Allocation *createAdapterAllocation(MzAdapter *adapter, void *table);

    // "adapter <name>: <n> requirement(s) satisfied, <w> window(s)" with
    // indent in front; sets and returns out.
    virtual string &format(string &out, const string &indent);
    void clearSatisfiedReqs() {
        satisfied_reqs.clear();
        satisfied_count = 0;
    }
    void addSatisfiedReq(AdapterReq *r) {
        satisfied_reqs.push_back(r);
        satisfied_count++;
    }

    MzAdapter *adapter = nullptr;              // not owned
    void *owner_table = nullptr;               // the table that owns the record
    int satisfied_count = 0;                   // requirements this adapter satisfied
    std::vector<AdapterReq *> satisfied_reqs;  // not owned (the step's)
    int windows = 0;                           // windows set aside per instance

  protected:
    MzAdapter_Allocation() {}
};

// A step's use of one adapter on one machine once it is assigned. The
// copy that travels with a task instance to the schedd and the job query
// carries the adapter's name and how the requirement uses it (protocol,
// mode, window, sharing, memory); the adapter itself stays with the
// negotiator.
class MzAdapterUsage : public Context {
  public:
    int sub_type() const override { return MZ_AdapterUsage; }
    const char *type_name() const override { return "MzAdapterUsage"; }
    int routeFastPath(MzStream &s) override { return route_described_fields(s); }
    // An instance holds one usage per adapter: the adapter's name is the key.
    Element *key() override { return allocate_string(adapter_name); }
    int matches(Element *k) override;

    // Copies the adapter's name, its interface (address, netmask and
    // physical network) and the requirement's protocol, mode and sharing;
    // the window is -1 in IP mode.
    void describeUse(const MzAdapter &a, const AdapterReq &r);
    // "name(protocol,IP|US,window|-1,Shared|Not Shared,<memory>M)", cut to
    // 123 characters and "...)" when longer than 128.
    string format() const;

    MzAdapter *adapter = nullptr;  // not owned, not routed
    int windows = 0;
    int instances = 0;
    string adapter_name;
    string protocol;
    int subsystem = AdapterReq::IP;
    int sharing = AdapterReq::SHARED;
    int window = -1;  // the first window handed out; -1 in IP mode
    int64_t memory = 0;
    // The adapter's interface as the usage was made (address, netmask and
    // physical network), and the virtual address a checkpointable parallel
    // step gives the usage (empty: none).
    string interface_address;
    string interface_netmask;
    string physnet;
    string virtual_interface_address;
    // The physical network of the usage's interface (empty: not known).
    const string &evaluateAdapterPhysnet() const { return physnet; }
    const string &interfaceAddressVirtual() const { return virtual_interface_address; }
    // Whether the usage has an interface of its own (a positive count and
    // a netmask), which puts it on the network of its physical network.
    bool hasOwnInterface() const { return instances > 0 && !interface_netmask.empty(); }

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_AdapterUsageName, adapter_name);
        v.field(MZ_AdapterUsageProtocol, protocol);
        v.field(MZ_AdapterUsageSubsystem, subsystem);
        v.field(MZ_AdapterUsageSharing, sharing);
        v.field(MZ_AdapterUsageWindow, window);
        v.field(MZ_AdapterUsageMemory, memory);
        v.field(MZ_AdapterUsageInstances, instances);
        v.field(MZ_AdapterUsageInterfaceAddress, interface_address);
        v.field(MZ_AdapterUsageInterfaceNetmask, interface_netmask);
        v.field(MZ_AdapterUsagePhysnet, physnet);
        v.field(MZ_AdapterUsageVirtualAddress, virtual_interface_address);
    }
};

// The CPUs one task instance was bound to, and the ids of the MCMs they
// lie in (when an MCM check placed the task). A new record holds no
// reference: its first holder takes one.
class CpuUsage {
  public:
    CpuUsage() : ref_lock(1, 0, 0) {}
    explicit CpuUsage(const BitArray &cpus) : cpu_set(cpus), ref_lock(1, 0, 0) {}
    virtual ~CpuUsage() {}
    CpuUsage(const CpuUsage &) = delete;
    CpuUsage &operator=(const CpuUsage &) = delete;

    int get_ref(const char *label);
    // The last release deletes the record.
    int rel_ref(const char *label);
    int display_ref() const { return ref_count; }

    BitArray &cpuBArray() { return cpu_set; }
    const BitArray &cpuBArray() const { return cpu_set; }
    // Adds the ids that are not there yet, in order.
    void addMcmIds(const std::vector<int> &ids);
    const std::vector<int> &mcmIds() const { return mcm_ids; }

    BitArray cpu_set;
    std::vector<int> mcm_ids;

  private:
    Semaphore ref_lock;
    int ref_count = 0;
};

class MzAdapter : public Context {
  public:
    // When the service is asked for (MzAdapter::_can_service_when): now,
    // or one of the later points the scheduler plans for.
    enum { NOW = 0, LATER1 = 1, LATER2 = 2, LATER3 = 3, PREEMPT = 4 };

    explicit MzAdapter(const string &adapter_name = string(), const string &type = string())
        : name(adapter_name), network_type(type) {}
    int sub_type() const override { return MZ_Adapter; }
    const char *type_name() const override { return "MzAdapter"; }
    Element *key() override { return allocate_string(name); }
    int matches(Element *k) override;
    // A decoded adapter is one its startd reports now.
    int routeFastPath(MzStream &s) override;
    int verify_content() override {
        current = true;
        return 1;
    }
    // "name(network type,interface address)" and for a switch adapter
    // ",<free>/<total> windows" before the ")".
    virtual string text() const;

    // The key adapters hash by (hashfunction<P *>).
    const char *adapterName() const { return name.data(); }
    virtual bool isSwitchAdapter() const { return false; }
    // Whether the adapter takes requirement r: r names the adapter or its
    // network type.
    virtual bool accepts(const AdapterReq &r) const;
    // Whether the adapter can be used at all: while its startd reports it.
    virtual bool isUsable() const { return current; }
    // A switch adapter's readiness for a step; a plain adapter is ready.
    virtual bool isReady(Step &) const { return true; }
    // Windows free on a fabric (-1: every fabric); INT_MAX for a plain
    // adapter.
    virtual int usableWindows(int fabric) const;

    // How many instances of node the adapter can serve: the requirements
    // of node's step that the adapter takes and that no adapter served yet
    // are entered in alloc; 0 when it takes none. err receives an error
    // object (the caller deletes it) when nothing can be served.
    virtual int canService(Node &node, MzAdapter_Allocation *alloc, int whole, int when,
                           MzError **err);
    // How many instances the adapter can still serve for a started step
    // holding usage (null: the step holds nothing on it).
    virtual int canServiceStartedJob(MzAdapterUsage *usage, int when, int mpl);
    // Hands one instance's windows for r to usage (a MzAdapterUsage), null
    // on success, else an error object for the caller to delete.
    virtual MzError *assign(AdapterReq &r, Context *usage, int tasks, MzAdapter_Allocation *alloc,
                            int when, int instances);
    // Gives back what usage holds on the adapter.
    virtual void release(MzAdapterUsage &usage);
    // Takes again what usage holds (a step the negotiator counts anew, as
    // after its restart); null, or an error object for the caller.
    virtual MzError *take(MzAdapterUsage &usage);

    string name;
    string network_type;
    string interface_address;
    // The interface's netmask as the startd reports it (the adapter
    // stanza's interface_netmask, or the interface's own); empty: unknown.
    string interface_netmask;
    string interface_name;
    // The physical network the adapter is on: its interface address with
    // the host part masked off by its netmask, in dotted form
    // ("10.79.0.0"); empty when either is not an IPv4 address.
    string physnet() const { return EvaluateAdapterPhysnet(interface_address, interface_netmask); }
    static string EvaluateAdapterPhysnet(const string &address, const string &netmask);
    // Whether the last adapter report of the machine named the adapter.
    bool current = true;
    // The service point the scheduler is asking for.
    static int _can_service_when;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_AdapterName, name);
        v.field(MZ_AdapterNetworkType, network_type);
        v.field(MZ_AdapterInterfaceAddress, interface_address);
        v.field(MZ_AdapterInterfaceName, interface_name);
        v.field(MZ_AdapterInterfaceNetmask, interface_netmask);
    }
};

// An adapter of a switch network: windows on one or more fabrics.
class MzSwitchAdapter : public MzAdapter {
  public:
    MzSwitchAdapter(const string &adapter_name = string(), const string &type = string(),
                    int windows = 0)
        : MzAdapter(adapter_name, type), total_windows(windows) {}
    int sub_type() const override { return MZ_SwitchAdapter; }
    const char *type_name() const override { return "MzSwitchAdapter"; }
    string text() const override;

    bool isSwitchAdapter() const override { return true; }
    bool accepts(const AdapterReq &r) const override;
    bool isUsable() const override { return ready && current; }
    bool isReady(Step &) const override { return ready && current; }
    int usableWindows(int fabric) const override;
    int canService(Node &node, MzAdapter_Allocation *alloc, int whole, int when,
                   MzError **err) override;
    int canServiceStartedJob(MzAdapterUsage *usage, int when, int mpl) override;
    MzError *assign(AdapterReq &r, Context *usage, int tasks, MzAdapter_Allocation *alloc, int when,
                    int instances) override;
    void release(MzAdapterUsage &usage) override;
    MzError *take(MzAdapterUsage &usage) override;
    // Adapter affinity: how many of wanted tasks the adapter can serve for
    // r (one window each, while it is ready), appending one new usage per
    // task to usages (each holding one reference for the caller). A null
    // requirement, or one the adapter does not take, serves none.
    virtual int check_affinity_usage(AdapterReq *r, int wanted,
                                     std::vector<MzAdapterUsage *> &usages, int when, int mpl);

    int total_windows = 0;
    int used_windows = 0;
    int fabric = 0;
    bool ready = true;
    uint64_t memory = 0;
    unsigned long network_id = 0;
    // The network id of the fabric the scheduler is placing a step on
    // (0: none chosen).
    static uint64_t _use_fabric_global;

  protected:
    void describe(FieldVisitor &v) override {
        MzAdapter::describe(v);
        v.field(MZ_AdapterWindows, total_windows);
        int64_t id = int64_t(network_id);
        v.field(MZ_AdapterNetworkId, id);
        network_id = static_cast<unsigned long>(id);
    }
};

#endif
