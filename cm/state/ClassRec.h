// Class records: one ClassRec per job class the negotiator has met (in the
// class tree, never deleted), with the class's limits from its class stanza
// (else the "default" class stanza), the cluster-wide counts kept against
// them, the class's two step queues and its start-class and preempt-class
// rules. Per machine, a RunClassRec holds the machine's initiators of one
// class.
//
// The records have no lock of their own: their users hold the class tree's
// "classpath" lock or run on the negotiate thread.
#ifndef CM_CLASSREC_H
#define CM_CLASSREC_H

#include <cstdint>
#include <vector>

#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/string.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class cmStep;
class ConfigStanza;
class ClassRec;

// The start-class rule of a class.
class StartClassRec {
  public:
    StartClassRec() : limits(0, 5) {}
    ~StartClassRec();
    StartClassRec(const StartClassRec &) = delete;
    StartClassRec &operator=(const StartClassRec &) = delete;

    UiList<string> class_names;       // owned strings, in rule order
    UiList<ClassRec> classes;         // parallel: null for "allclasses" and unknown names
    Vector<int> limits;               // parallel
    UiList<string> excluded_classes;  // owned strings
};

// The preempt-class rule of a class.
class PreemptClassRec {
  public:
    PreemptClassRec() : kinds(0, 5), methods(0, 5), positions(0, 5) {}
    ~PreemptClassRec();
    PreemptClassRec(const PreemptClassRec &) = delete;
    PreemptClassRec &operator=(const PreemptClassRec &) = delete;

    UiList<string> class_names;  // owned strings
    UiList<ClassRec> classes;    // parallel: null for "allclasses"
    Vector<int> kinds;           // the rule's first integer per entry
    Vector<int> methods;         // the preemption method per entry
    Vector<int> positions;       // the entry's position in the rule
};

class ClassRec {
  public:
    enum { FLAG_MASTER_NODE = 0x1, FLAG_RESCAN = 0x2 };

    // Builds the record of name from its class stanza, else the "default"
    // class stanza. Without either the record is marked unconfigured
    // (configured() false), admits nothing and the refusal is logged;
    // cm::do_get_class refuses such a name before it makes a record.
    explicit ClassRec(const char *name);
    ~ClassRec();
    ClassRec(const ClassRec &) = delete;
    ClassRec &operator=(const ClassRec &) = delete;

    void readStartClass();
    void readPreemptClass();
    // Class-tree scan callbacks; a and b must be null (reconfig,
    // set_scan_off), or non-null (scan: the result vector and the visitor).
    static void reconfig(ClassRec *c, void *a, void *b);
    static void scan(ClassRec *c, void *steps, void *visitor);
    static void set_scan_off(ClassRec *c, void *a, void *b);
    // Asks for every queued step of the class to be looked at again.
    void rescan_class();

    bool configured() const { return _configured; }
    // The record of that name whose constructor is running, or null.
    static ClassRec *being_built(const char *name);
    // Calls f(record) for every class record alive, under the table of
    // records ("ClassSync"). The class tree's lock sits above the records;
    // the table sits below them, so it may be walked under a step's or a
    // machine's lock (the backfill cycle resets each class's amounts at a
    // new virtual space while it holds the step it decides). f takes no
    // lock of its own; a record made meanwhile joins the table at the end
    // of its constructor.
    template <class F>
    static void each_record(F f) {
        SemaphoreHolder hold(table_lock(), SemaphoreHolder::READ, "ClassSync",
                             "static void ClassRec::each_record(F)");
        for (ClassRec *c : table()) f(c);
    }
    // A record of one step's own, outside the class tree (a Zorbane
    // reservation's step): taken out of the table, as the tree never held it.
    void leave_table();
    const char *getName() const { return name; }

    // Whether the class may use the Zorbane base partition of that id: the
    // stanza's zb_base_partitions names the ones it may use (blanks or
    // commas between ids); without the keyword, or with it empty, every
    // base partition.
    bool canUseZbClass(const char *bp_id) const;
    // Takes the list from a zb_base_partitions value (null: no keyword).
    void setZbBasePartitions(const char *value);
    const std::vector<string> &zbBasePartitions() const { return _zb_base_partitions; }

    char *name;  // owned copy; the key of the class tree
    int flags = 0;
    int data_stage_class = 0;
    // Non-zero for a fast-path class (its steps take the fast path).
    int fastpath = 0;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> num_node_avail{AMOUNT_AVAILABLE};
    ResourceAmount<int> num_init_avail{AMOUNT_AVAILABLE};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int preempt_dependency_level = 0;
    int maxjobs = -1;
    int max_top_dogs = -1;
    int top_dogs = 0;
    int class_number = 0;
    int max_total_tasks = -1;
    int preempt_rules_unresolved = 0;
    PreemptClassRec *preempt_rules = nullptr;
    int start_rules_unresolved = 0;
    StartClassRec *start_rules = nullptr;
    BTreeManager<cmStep, cmStep> waiting_queue;     // "class queue"
    BTreeManager<cmStep, cmStep> not_queued_queue;  // "class not queued queue"

  private:
    static Semaphore &table_lock();
    static std::vector<ClassRec *> &table();
    void enter_table();
    // Takes the limits from the stanza; false without one.
    bool readStanza(const char *caller);
    bool _configured = false;
    std::vector<string> _zb_base_partitions;  // empty: every base partition
};

// A class's initiators on one machine.
class RunClassRec {
  public:
    explicit RunClassRec(ClassRec *c) : _class(c) {}

    // Charge or release the run class's pending requirement and carry the
    // change into the class's num_node_avail and num_init_avail. M0 and M1
    // are the machine's free starters of the class's kind before and after
    // the machine's own change: entry 0 the real value, entry k + 1 virtual
    // space k.
    void decreaseRealResourcesByRequirements(Vector<int> &M0, Vector<int> &M1);
    void decreaseVirtualResourcesByRequirements(Vector<int> &M0, Vector<int> &M1);
    void increaseVirtualResourcesByRequirements(Vector<int> &M0, Vector<int> &M1);

    ClassRec *_class;  // not owned
    int initiators = 0;
    int free_initiators_reported = 0;
    ResourceAmount<int> initiators_in_use{AMOUNT_USED};
    int negotiation_flags = 0;
    double negotiation_mark = 0;
    int64_t deferral_start = 0;
};

#endif
