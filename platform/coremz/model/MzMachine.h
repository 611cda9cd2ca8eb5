// A machine with the values its startd reports and the lists the
// configuration gives it (features, pools, steps, reservations).
//
// The setters store their argument and do nothing else, except where
// noted. Feature and pool names are registered as configuration stanzas
// through MzMachine::stanza_registrar (features type 4, pools type 8); the
// configuration installs it, and without it nothing is registered.
//
// Machines have no configuration-object base: reInit() works from
// MzMachine::default_values alone.
#ifndef COREMZ_MZMACHINE_H
#define COREMZ_MZMACHINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "coremz/model/CpuManager.h"
#include "coremz/model/Machine.h"
#include "coremz/model/McmManager.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/PCoreManager.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/Vector.h"

class MzRunpolicy;

class MzMachine : public Machine {
  public:
    explicit MzMachine(const string &name = string());
    ~MzMachine() override;

    int type() const override { return MZ_ContextType; }
    int sub_type() const override { return MZ_Machine; }
    const char *type_name() const override { return "MzMachine"; }
    // Every reported value and list, plainly in a fixed order; a machine
    // that has a name refuses a record of another one.
    int routeFastPath(MzStream &s) override;
    // Its many values are stored with one walk of its fields (a machine
    // query answers thousands of records).
    bool stores_values_together() const override { return true; }

    // The machine of the table that a key (a string element holding the
    // name) names, with a reference for the caller; null for any other key
    // and for a name the table does not hold.
    static MzMachine *locate(Element &key);
    // The machine a key names: the table's machine when there is one,
    // otherwise a new machine of that name (made through the machine hook)
    // that is not entered into the table. No reference is taken for the
    // caller: the caller takes the first one. Null for a key that is not a
    // non-empty string.
    static MzMachine *allocate(Element &key);
    using Machine::allocate;

    // The default machine values; null until the configuration sets them.
    static MzMachine *default_values;
    static bool default_is_initialized() { return default_values != nullptr; }

    // Registers a stanza of a type under a name; the machine keeps no
    // reference to it.
    typedef void (*StanzaRegistrar)(const char *name, int type);
    static StanzaRegistrar stanza_registrar;
    enum { FEATURE_STANZA = 4, POOL_STANZA = 8 };

    // 0 without default values; otherwise init(name) and 1.
    virtual int reInit();
    // Fills the machine from its configuration; the core has nothing to add.
    virtual int init(const string &name);

    virtual void set_architecture(const string &v) { architecture = v; }
    virtual void set_cpus(int v) { cpus = v; }
    virtual void set_custom_metric(int v) { custom_metric = v; }
    virtual void set_disk(long v) { disk = v; }
    virtual void set_free_real_memory(long v) { free_real_memory = v; }
    virtual void set_large_page_size(long v) { large_page_size = v; }
    virtual void set_large_page_count(long v) { large_page_count = v; }
    virtual void set_large_page_free(long v) { large_page_free = v; }
    virtual void set_large_page_real_memory(long v) { large_page_real_memory = v; }
    virtual void set_total_real_memory(long v) { total_real_memory = v; }
    virtual void set_load_average(double v) { load_average = v; }
    virtual void set_machine_speed(double v) { machine_speed = v; }
    virtual void set_master_node_exclusive(int v) { master_node_exclusive = v; }
    virtual void set_opsys(const string &v) { opsys = v; }
    virtual void set_mach_operating_system(int v) { mach_operating_system = v; }
    virtual void set_pages_freed(long v) { pages_freed = v; }
    virtual void set_pages_paged_in(long v) { pages_paged_in = v; }
    virtual void set_pages_paged_out(long v) { pages_paged_out = v; }
    virtual void set_pages_scanned(long v) { pages_scanned = v; }
    virtual void set_real_memory(long v) { real_memory = v; }
    virtual void set_subnet(const string &v) { subnet = v; }
    virtual void set_swap_space(long v) { swap_space = v; }
    virtual Vector<string> &get_reservation_list() { return reservation_list; }
    virtual void set_startd_configtime(int v) { startd_configtime = v; }
    virtual void set_startd_microsec_time(int v) { startd_microsec_time = v; }
    virtual void set_startd_enteredstate(int v) { startd_enteredstate = v; }
    virtual void set_startd_running(int v) { startd_running = v; }
    virtual void set_startd_state(const string &v) { startd_state = v; }
    virtual void set_startd_mzversion(const string &v) { startd_mzversion = v; }
    virtual void set_startd_ckptversion(int v) { startd_ckptversion = v; }
    virtual void set_keyboard_idle(int v) { keyboard_idle = v; }
    virtual void set_tmp(long v) { tmp = v; }
    // Stores d when it is above 0, else 0.
    virtual void set_hierarchical_level_delay(double d) {
        hierarchical_level_delay = d > 0 ? d : 0;
    }
    // Empties the feature list, then as append_feature_list.
    virtual void set_feature_list(Element *list);
    // With an array of texts: registers each as a feature stanza, then
    // appends them all. Nothing for null.
    virtual void append_feature_list(Element *list);
    // Appends the name unless an equal one is there, and registers its
    // feature stanza.
    virtual void append_feature(const string &name);
    // Empties the pool list, then as append_pool_list.
    virtual void set_pool_list(Element *list);
    // With an array of ints: registers each pool stanza, then appends them
    // all. Nothing for null.
    virtual void append_pool_list(Element *list);
    // Appends the pool unless it is there, and registers its pool stanza
    // (named by the decimal number).
    virtual void append_pool(int pool);
    // The run policy in force (not owned), and the ones added to it.
    virtual void setCurrentRunpolicy(MzRunpolicy *p) { current_runpolicy = p; }
    virtual void addCurrentRunpolicy(MzRunpolicy *p) { runpolicies.push_back(p); }
    MzRunpolicy *runpolicy() const { return current_runpolicy; }
    // The machine's consumable resources (owned).
    MzResourceSet resources;
    // Empties the step list, then, with an array, appends its texts.
    virtual void set_step_list(Element *list);
    // Appends the texts of an array to the step list.
    virtual void append_step_list(Element *list);
    // Appends a copy of the id (duplicates allowed).
    virtual void append_step(const string &id) { step_list.insert(id); }
    // The daemons' own work; nothing in the core.
    virtual void initAdapters() {}
    virtual void cancelTransactions() {}
    virtual void build_reservation_list() {}

    string architecture;
    int cpus = 0;
    int custom_metric = 0;
    int64_t disk = 0;
    int64_t free_real_memory = 0;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    int64_t large_page_free = 0;
    int64_t large_page_real_memory = 0;
    int64_t total_real_memory = 0;
    double load_average = 0;
    double machine_speed = 0;
    int master_node_exclusive = 0;
    string opsys;
    int mach_operating_system = 0;
    int64_t pages_freed = 0;
    int64_t pages_paged_in = 0;
    int64_t pages_paged_out = 0;
    int64_t pages_scanned = 0;
    int64_t real_memory = 0;
    string subnet;
    int64_t swap_space = 0;
    Vector<string> reservation_list{0, 5};
    int startd_configtime = 0;
    int startd_microsec_time = 0;
    int startd_enteredstate = 0;
    int startd_running = 0;
    string startd_state;
    string startd_mzversion;
    int startd_ckptversion = 0;
    int keyboard_idle = 0;
    int64_t tmp = 0;
    double hierarchical_level_delay = 0;
    Vector<string> feature_list{0, 5};
    Vector<int> pool_list{0, 5};
    Vector<string> step_list{0, 5};
    MzRunpolicy *current_runpolicy = nullptr;
    std::vector<MzRunpolicy *> runpolicies;
    // Schedd states.
    enum {
        SCHEDD_AVAIL = 0,
        SCHEDD_DRAINED = 1,
        SCHEDD_DRAINING = 2,
        SCHEDD_FLUSHED = 3,
        SCHEDD_FLUSHING = 4,
        SCHEDD_DOWN = 7
    };
    // The machine's network adapters (one reference each), in the order
    // the startd reports them; the first that takes a requirement, or null;
    // whether a is one of them.
    ContextList<MzAdapter> adapter_list;
    MzAdapter *get_adapter(const AdapterReq &r) {
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = adapter_list._list.next(cur); a != nullptr;
             a = adapter_list._list.next(cur))
            if (a->accepts(r)) return a;
        return nullptr;
    }
    // The machine's primary adapter: the first one its startd still
    // reports that has an interface address. Its name, address and
    // physical network (empty when its netmask is not known); 0, or -1
    // when the machine has no such adapter.
    int getPrimaryAdapterInfo(string &adapter, string &address, string *physnet = nullptr) {
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = adapter_list._list.next(cur); a != nullptr;
             a = adapter_list._list.next(cur))
            if (a->current && !a->interface_address.empty()) {
                adapter = a->name;
                address = a->interface_address;
                if (physnet) *physnet = a->physnet();
                return 0;
            }
        return -1;
    }
    bool hasAdapter(const MzAdapter *a) {
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *x = adapter_list._list.next(cur); x != nullptr;
             x = adapter_list._list.next(cur))
            if (x == a) return true;
        return false;
    }
    int schedd_state = SCHEDD_AVAIL;
    int schedd_running = 0;
    int schedd_queued = 0;
    // The schedd's other step counts (its machine update).
    int schedd_pending = 0;
    int schedd_starting = 0;
    int schedd_idle = 0;
    int schedd_unexpanded = 0;
    int schedd_held = 0;
    int schedd_removed = 0;
    int schedd_remove_pending = 0;
    int schedd_completed = 0;
    int schedd_notrun = 0;
    int state_flags = 0;

    // Processor affinity: the resource-set kind the machine supports
    // (RSetSupportType), its SMT state (SmtStateType) and its CPU, MCM and
    // processor-core managers (owned, made by the registered allocation
    // functions; null until a layout is set).
    int rset_support_type = 3;  // RSET_NONE
    int smt_state = 2;          // SMT_NOT_SUPPORT
    // Whether the machine has the consumable resource ConsumableCpus.
    bool isConsumableCpusEnabled();
    CpuManager *cpuManager() const { return cpu_mgr.get(); }
    McmManager *mcmManager() const { return mcm_mgr.get(); }
    PCoreManager *pcoreManager() const { return pcore_mgr.get(); }
    // New managers for CPUs 0 .. cpus-1 and the MCMs and cores given by
    // their CPU sets (members outside 0 .. cpus-1 are dropped); a negative
    // count is taken as 0.
    void setProcessorLayout(int cpus, const std::vector<BitArray> &mcms,
                            const std::vector<BitArray> &cores);
    std::unique_ptr<CpuManager> cpu_mgr;
    std::unique_ptr<McmManager> mcm_mgr;
    std::unique_ptr<PCoreManager> pcore_mgr;

    // What the machine listings of the commands show beside the reported
    // values, as the negotiator sees the machine (a startd sends the
    // defaults): the run policy's starter limits (-1: no run policy), mode
    // and START text; its run classes (name, configured and used
    // initiators, flags with STATUS_CLASS_DRAINING); whether a startd is
    // configured there; the consumable resources (name, total and
    // available as decimal texts, flags with the STATUS_RESOURCE_* bits);
    // the CPU and MCM descriptions; the submit-only and reservation flags,
    // power policy and mode, the steps running there and the time the
    // record was made.
    enum { STATUS_CLASS_DRAINING = 2 };
    enum { STATUS_RESOURCE_FROM_STARTD = 2, STATUS_RESOURCE_GENERATED = 4 };
    int status_max_starters = -1;
    int status_max_dstg_starters = -1;
    int status_prestarted_starters = 0;
    string status_machine_mode;
    string status_start_expr;
    Vector<string> status_class_names{0, 5};
    Vector<int> status_class_configured{0, 5};
    Vector<int> status_class_in_use{0, 5};
    Vector<int> status_class_flags{0, 5};
    int status_startd_runs_here = 0;
    Vector<string> status_resource_names{0, 5};
    Vector<string> status_resource_totals{0, 5};
    Vector<string> status_resource_available{0, 5};
    Vector<int> status_resource_flags{0, 5};
    string status_cpu_text;
    Vector<string> status_mcm_texts{0, 5};
    int status_submit_only = 0;
    int status_reservation_permitted = 0;
    string status_power_policy;
    string status_power_mode;
    int status_time_stamp = 0;
    Vector<string> status_running_steps{0, 5};

  protected:
    void describe(FieldVisitor &v) override;
    // The listing values above (with rset_support_type and smt_state). A
    // machine kind that derives them from its own state presents them
    // here in the same order and types.
    virtual void describeStatus(FieldVisitor &v);

  private:
    // Registers a stanza and drops the reference it comes back with.
    static void register_stanza(const char *name, int type);
};

#endif
