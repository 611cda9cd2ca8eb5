// A machine's network adapters as the scheduler sees them: which of a
// step's adapter requirements an adapter serves and for how many task
// instances, the windows it hands out per fabric, and the per-step records
// of what it handed out (MzAdapter_Allocation for the step being placed,
// MzAdapterUsage for a step that runs) and of the CPUs a task was bound to
// (CpuUsage).
//
// An adapter serves a requirement when the requirement names the adapter or
// its network type. A plain adapter (IP) serves any number of instances; a
// switch adapter serves as many as its free windows allow, counting one
// window per requirement it serves, and only while it is ready.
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

// A step's use of one adapter on one machine once it is assigned.
class MzAdapterUsage : public Context {
  public:
    const char *type_name() const override { return "MzAdapterUsage"; }
    int encode(MzStream &) override { return 0; }

    MzAdapter *adapter = nullptr;  // not owned
    int windows = 0;
    int instances = 0;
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
    const char *type_name() const override { return "MzAdapter"; }
    int encode(MzStream &) override { return 0; }

    // The key adapters hash by (hashfunction<P *>).
    const char *adapterName() const { return name.data(); }
    virtual bool isSwitchAdapter() const { return false; }
    // Whether the adapter takes requirement r: r names the adapter or its
    // network type.
    virtual bool accepts(const AdapterReq &r) const;
    // Whether the adapter can be used at all (a plain adapter always).
    virtual bool isUsable() const { return true; }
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

    string name;
    string network_type;
    // The service point the scheduler is asking for.
    static int _can_service_when;
};

// An adapter of a switch network: windows on one or more fabrics.
class MzSwitchAdapter : public MzAdapter {
  public:
    MzSwitchAdapter(const string &adapter_name = string(), const string &type = string(),
                    int windows = 0)
        : MzAdapter(adapter_name, type), total_windows(windows) {}
    const char *type_name() const override { return "MzSwitchAdapter"; }

    bool isSwitchAdapter() const override { return true; }
    bool isUsable() const override { return ready; }
    bool isReady(Step &) const override { return ready; }
    int usableWindows(int fabric) const override;
    int canService(Node &node, MzAdapter_Allocation *alloc, int whole, int when,
                   MzError **err) override;
    int canServiceStartedJob(MzAdapterUsage *usage, int when, int mpl) override;
    MzError *assign(AdapterReq &r, Context *usage, int tasks, MzAdapter_Allocation *alloc, int when,
                    int instances) override;
    void release(MzAdapterUsage &usage) override;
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
};

#endif
