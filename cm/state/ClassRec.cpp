/*
 * Builds one record per job class from the configuration and keeps the class's counts of free
 * starters in step with what each machine charges or releases. The constructor reads the limits,
 * then the preempt rule, then the start rule, and enters the shared table last, so a walk of the
 * table never meets a half-built record. reconfig runs the same reads again on a living record,
 * and both rule readers throw away the old rule before they look for the new one. The run class
 * methods compare the free starters before and after a charge and pass on only the difference.
 */
#include "cm/state/ClassRec.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cm/state/ScanSteps.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "coremz/model/ClassRules.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/model/MzCluster.h"
#include "coremz/config/MzConfig.h"
#include "util/VirtualSpaces.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/runtime/debug.h"

namespace {

// A null name becomes an empty string. The copy comes from strdup, so the destructor gives it back
// with free, not delete.
char *copy_name(const char *name) { return strdup(name ? name : ""); }

// Each string is off the list before it is deleted, and null from delete_first ends the loop, so
// an empty list is no special case.
void delete_strings(UiList<string> &list) {
    while (string *s = list.delete_first()) delete s;
}

// Without a negotiator or a configuration the answer is null, which callers treat as having no
// stanza. A stanza that is found carries a reference, and the callers adopt it into a RefHolder.
ConfigStanza *class_stanza(const char *name) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || negotiator->cm_config == nullptr) return nullptr;
    return negotiator->cm_config->find_stanza(name, STANZA_CLASS);
}

// The local cluster of the negotiator's configuration, referenced, or null.
MzCluster *local_cluster() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || negotiator->cm_config == nullptr) return nullptr;
    return negotiator->cm_config->this_cluster();
}

// Records whose constructor is running, so that rules naming each other
// find the record being built instead of building it again without end.
std::vector<ClassRec *> &under_construction() {
    // A list used as a stack, not a single pointer, because building one class can start building
    // another from inside the first constructor.
    static std::vector<ClassRec *> list;
    return list;
}

}  // namespace

// The record returned has its limits but may still lack its rules, so a caller can keep the
// pointer but must not count on preempt_rules or start_rules yet.
ClassRec *ClassRec::being_built(const char *n) {
    for (ClassRec *c : under_construction())
        if (strcmpx(c->name, n) == 0) return c;
    return nullptr;
}

// Only the two lists of names own their entries. The records in classes belong to the class tree
// and outlive the rule.
StartClassRec::~StartClassRec() {
    delete_strings(class_names);
    classes.destroy();
    delete_strings(excluded_classes);
}

PreemptClassRec::~PreemptClassRec() {
    delete_strings(class_names);
    classes.destroy();
}

ClassRec::ClassRec(const char *n)
    : name(copy_name(n)), waiting_queue(step_prio_compare), not_queued_queue(step_prio_compare) {
    // Case is ignored here, so "Data_Stage" is flagged too, while readPreemptClass drops only the
    // exact spelling "data_stage".
    data_stage_class = strcasecmpx(name, "data_stage") == 0 ? 1 : 0;
    if (!readStanza("ClassRec::ClassRec(char*)")) {
        dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
        // Nothing configured: admit nothing.
        maxjobs = 0;
        // Zero has to be written out: the fields start at -1, which is also what a stanza without
        // the keyword gives.
        max_total_tasks = 0;
        max_top_dogs = 0;
        enter_table();
        return;
    }
    dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
    // Must come before the rules are read. If a names b and b names a, reading a's rule builds b,
    // and b's rule then finds the unfinished a on this list instead of building a second one
    // without end.
    under_construction().push_back(this);
    // Comes before the start rule on purpose: preempt rules create the classes they name and start
    // rules only look them up, so a class named in both is already there when the start rule asks
    // for it.
    readPreemptClass();
    readStartClass();
    // Constructors nest strictly, and an inner one has removed its own entry by now, so the last
    // entry is this record.
    under_construction().pop_back();
    enter_table();
}

// Never destroyed: records may go after the other statics at the end.
Semaphore &ClassRec::table_lock() {
    static Semaphore *lock = new Semaphore(1, 0, 0);
    return *lock;
}

std::vector<ClassRec *> &ClassRec::table() {
    static std::vector<ClassRec *> *records = new std::vector<ClassRec *>;
    return *records;
}

void ClassRec::enter_table() {
    SemaphoreHolder hold(table_lock(), SemaphoreHolder::WRITE, "ClassSync",
                         "void ClassRec::enter_table()");
    table().push_back(this);
}

void ClassRec::leave_table() {
    SemaphoreHolder hold(table_lock(), SemaphoreHolder::WRITE, "ClassSync",
                         "void ClassRec::leave_table()");
    std::vector<ClassRec *> &records = table();
    // Once only: a record taken out before its destructor is not there.
    for (size_t i = 0; i < records.size(); i++)
        if (records[i] == this) {
            records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
}

ClassRec::~ClassRec() {
    // Comes first, under the write lock, so that no each_record walk can reach the record while
    // its rules and name are being freed.
    leave_table();
    delete preempt_rules;
    delete start_rules;
    free(name);
}

// On false nothing in the record has been changed, and the constructor then sets its own refusing
// limits.
bool ClassRec::readStanza(const char *caller) {
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(class_stanza(name), caller);
    if (!s) return false;
    maxjobs = s->get_int("maxjobs", -1);
    max_top_dogs = s->get_int("max_top_dogs", -1);
    max_total_tasks = s->get_int("max_total_tasks", -1);
    // Setting the bit is enough here because flags starts at zero. reconfig must also be able to
    // clear it, and asks for a rescan when it changes.
    if (s->get_bool("master_node_requirement", false)) flags |= FLAG_MASTER_NODE;
    fastpath = s->get_bool("fast_path", false) ? 1 : 0;
    // The ids are copied into the record, so it holds nothing of the stanza after the release
    // below.
    setZbBasePartitions(s->value("zb_base_partitions"));
    s.release();
    _configured = true;
    return true;
}

// The old list goes first, so a null value, or one made only of separators, leaves it empty, and
// canUseZbClass takes an empty list as leave to use every partition.
void ClassRec::setZbBasePartitions(const char *value) {
    _zb_base_partitions.clear();
    if (value == nullptr) return;
    const char *p = value;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') p++;
        // An empty id can only mean the end of the value after trailing separators, and the outer
        // test then ends the loop.
        if (p == start) continue;
        string id(start, int(p - start));
        bool known = false;
        // Repeats are dropped and the first order is kept: "R001, R010 R001" gives R001 and R010.
        for (const string &have : _zb_base_partitions) known = known || have == id;
        if (!known) _zb_base_partitions.push_back(id);
    }
    if (!_zb_base_partitions.empty())
        dprintfx(D_FULLDEBUG, "ClassRec: class %s may use %d Zorbane base partitions.\n", name,
                 int(_zb_base_partitions.size()));
}

// The order of the tests matters: a class without a list accepts even a null id, while a class
// with one refuses it. Ids must match in full, including case.
bool ClassRec::canUseZbClass(const char *bp_id) const {
    if (_zb_base_partitions.empty()) return true;
    if (bp_id == nullptr) return false;
    for (const string &id : _zb_base_partitions)
        if (strcmpx(id.data(), bp_id) == 0) return true;
    return false;
}

void ClassRec::readStartClass() {
    static const char *sig = "void ClassRec::readStartClass()";
    // The cluster is held while its rule is read: a reconfiguration may
    // replace it meanwhile.
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(local_cluster(), sig);
    const StartClassRule *rule = cluster ? cluster->getCMStartclass(string(name)) : nullptr;
    // The old rule is cleared before the new one is looked at, so a class whose rule has gone from
    // the configuration ends with null and nothing unresolved.
    start_rules_unresolved = 0;
    delete start_rules;
    start_rules = nullptr;
    if (rule == nullptr) return;

    StartClassRec *r = new StartClassRec;
    for (int i = 0; i < rule->count(); i++) {
        const string &n = rule->class_names[i];
        r->class_names.insert_last(new string(n));
        // A missing limit is stored as 0 so that entry i of the names, the limits and the classes
        // stays the same rule entry.
        r->limits.insert(i < rule->limits.size() ? rule->limits[i] : 0);
        if (strcasecmpx(n.data(), "allclasses") == 0) {
            // The null holds the place of this entry. An unknown name also stores null, but only
            // that case sets start_rules_unresolved.
            r->classes.insert_last(nullptr);
            continue;
        }
        // Start-class names are resolved only against existing classes.
        ClassRec *c = NegotiatorContext::the()->classpath.do_find(n.data());
        if (c == nullptr) start_rules_unresolved = 1;
        r->classes.insert_last(c);
    }
    for (int i = 0; i < rule->excluded_classes.size(); i++)
        r->excluded_classes.insert_last(new string(rule->excluded_classes[i]));
    // The rule belongs to the cluster, so the cluster may go only now that all names, limits and
    // exclusions are copied.
    cluster.release();
    // A rule with no entries is deleted, exclusions included, so start_rules is either null or has
    // at least one entry.
    if (r->class_names.count() > 0)
        start_rules = r;
    else
        delete r;
}

void ClassRec::readPreemptClass() {
    static const char *sig = "void ClassRec::readPreemptClass()";
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(local_cluster(), sig);
    const PreemptClassRule *rule = cluster ? cluster->getPreemptclass(string(name)) : nullptr;
    preempt_rules_unresolved = 0;
    delete preempt_rules;
    preempt_rules = nullptr;
    if (rule == nullptr) return;

    PreemptClassRec *r = new PreemptClassRec;
    for (int i = 0; i < rule->count(); i++) {
        const string &n = rule->class_names[i];
        // Skipped before anything is inserted, so the parallel lists have no gap.
        if (strcmpx(n.data(), "data_stage") == 0) continue;
        r->class_names.insert_last(new string(n));
        r->kinds.insert(i < rule->kinds.size() ? rule->kinds[i] : 0);
        r->methods.insert(i < rule->methods.size() ? rule->methods[i] : 0);
        // Keeps the index in the configured rule, which a skipped entry shifts: for data_stage,
        // big, allclasses the kept entries 0 and 1 have positions 1 and 2.
        r->positions.insert(i);
        if (strcmpx(n.data(), "allclasses") == 0) {
            r->classes.insert_last(nullptr);
            continue;
        }
        // Preempt-class names make the classes they name.
        ClassRec *c =
            strcmpx(n.data(), name) == 0 ? this : NegotiatorContext::the()->do_get_class(n.data());
        if (c == nullptr) preempt_rules_unresolved = 1;
        r->classes.insert_last(c);
    }
    cluster.release();
    if (r->class_names.count() > 0)
        preempt_rules = r;
    else
        delete r;
}

void ClassRec::reconfig(ClassRec *c, void *a, void *b) {
    if (c == nullptr || a != nullptr || b != nullptr) {
        string text;
        text.sprintf("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void *>(c), a,
                     b);
        mzexcept(text.data(), "cm/ClassRec", 560);
    }
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        class_stanza(c->name), "static void ClassRec::reconfig(ClassRec*, void*, void*)");
    if (!s) {
        // The class keeps the limits it has.
        dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
        return;
    }
    // From here on the living record is changed in place. The counts in use and the two queues are
    // left alone, so running and queued steps stay accounted for.
    c->maxjobs = s->get_int("maxjobs", -1);
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", c->name);
    c->max_top_dogs = s->get_int("max_top_dogs", -1);
    c->max_total_tasks = s->get_int("max_total_tasks", -1);
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", c->name,
             c->max_total_tasks);
    c->_configured = true;
    c->setZbBasePartitions(s->value("zb_base_partitions"));
    c->readPreemptClass();
    c->readStartClass();
    bool master = s->get_bool("master_node_requirement", false);
    // The stanza is compared with the flag before the flag changes, so a requirement that stays
    // the same causes no rescan.
    if (master && !(c->flags & FLAG_MASTER_NODE)) {
        c->rescan_class();
        c->flags |= FLAG_MASTER_NODE;
    } else if (!master && (c->flags & FLAG_MASTER_NODE)) {
        c->rescan_class();
        // Clears only this bit; the FLAG_RESCAN bit just set by rescan_class stays.
        c->flags &= ~FLAG_MASTER_NODE;
    }
}

void ClassRec::scan(ClassRec *c, void *steps, void *visitor) {
    if (c == nullptr || steps == nullptr || visitor == nullptr) {
        string text;
        text.sprintf("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void *>(c), steps,
                     visitor);
        mzexcept(text.data(), "cm/ClassRec", 620);
    }
    // Both queues get the same result vector and visitor, the waiting steps before those not
    // queued.
    c->waiting_queue.scan(ScanSteps::update_list, steps, visitor);
    c->not_queued_queue.scan(ScanSteps::update_list, steps, visitor);
}

void ClassRec::set_scan_off(ClassRec *c, void *a, void *b) {
    if (c == nullptr || a != nullptr || b != nullptr) {
        string text;
        text.sprintf("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void *>(c),
                     a, b);
        mzexcept(text.data(), "cm/ClassRec", 392);
    }
    // The master node bit shares this word and must survive.
    c->flags &= ~FLAG_RESCAN;
}

void ClassRec::rescan_class() {
    static const char *sig = "void ClassRec::rescan_class()";
    flags |= FLAG_RESCAN;
    BT_Path::List list(0, 5);
    // The queue's lock is taken before the lock of each step in it. A read lock is enough because
    // the steps are stamped but the queue itself does not change.
    PlainHold queue(waiting_queue.lock, PlainHold::READ);
    for (void *e = waiting_queue.path.locate_first(list); e != nullptr;
         e = waiting_queue.path.locate_next(list)) {
        cmStep *step = static_cast<cmStep *>(e);
        ContextHold hold(step, ContextHold::WRITE);
        // Without a negotiator there is no clock to read and the stamp is 0.
        step->_rescan_time =
            NegotiatorContext::the() ? NegotiatorContext::the()->microsecondsSinceStart() : 0;
    }
    queue.release();
    (void)sig;
}

// ------------------------------------------------------------ run classes

namespace {

// C[i] = initiators - in use: i = 0 the real value, i = k + 1 space k.
int free_of(const RunClassRec &r, int i) {
    return r.initiators -
           (i == 0 ? r.initiators_in_use.getReal() : r.initiators_in_use.getVirtual(i - 1));
}

// An entry past the end counts as no free starters, so a short vector lowers the result instead of
// being read out of bounds.
int entry(Vector<int> &v, int i) { return i < v.size() ? v[i] : 0; }

// The free starters before a charge, one per space the charge covers. Every
// charge of a step's machines at every move of the availability space asks
// for one: the thread's store is reused, not made afresh each time. No
// charge runs inside another (what it calls charges no run class).
std::vector<int> &free_before(size_t count) {
    // The store only grows and keeps the values of the last charge, so a caller must fill every
    // entry it will read. The reference is good until the thread's next call.
    thread_local std::vector<int> kept;
    if (kept.size() < count) kept.resize(count);
    return kept;
}

}  // namespace

// What a machine offers the class is the smaller of its free initiators and its free starters.
// With 4 initiators, 1 in use and M0 at 3, a0 is 3; after a charge of 2 with M1 at 1, a1 is 1, so
// the class loses 2 starters and keeps the node. Had M1 been 0, it would lose 3 starters and the
// node.
void RunClassRec::decreaseRealResourcesByRequirements(Vector<int> &M0, Vector<int> &M1) {
    const int L = virtual_spaces()->last_index;
    std::vector<int> &C0 = free_before(L + 2 > 0 ? static_cast<size_t>(L + 2) : 0);
    // Must be taken before the charge, which overwrites the use these values come from.
    for (int i = 0; i <= L + 1; i++) C0[i] = free_of(*this, i);
    initiators_in_use.decreaseRealResourcesByRequirements();
    for (int i = 0; i <= L + 1; i++) {
        int c1 = free_of(*this, i);
        int a0 = C0[i] < entry(M0, i) ? C0[i] : entry(M0, i);
        int a1 = c1 < entry(M1, i) ? c1 : entry(M1, i);
        int d = a0 - a1 > 0 ? a0 - a1 : 0;
        // Only the step from some starters to none takes the node away, so a machine that already
        // offered none is not subtracted again.
        bool lost_node = a0 > 0 && a1 <= 0;
        if (i == 0) {
            if (lost_node) _class->num_node_avail.decreaseReal(1, -1);
            _class->num_init_avail.decreaseReal(d, -1);
        } else {
            const int k = i - 1;
            // Each space gets its own difference, since the machine can be used up in one space
            // and still have room in another.
            if (lost_node) _class->num_node_avail.decreaseVirtual(1, k, k);
            _class->num_init_avail.decreaseVirtual(d, k, k);
        }
    }
}

// Covers the current space to the last one; the class's real counts are not touched.
void RunClassRec::decreaseVirtualResourcesByRequirements(Vector<int> &M0, Vector<int> &M1) {
    const int first = virtual_spaces()->current_index, last = virtual_spaces()->last_index;
    std::vector<int> &C0 = free_before(last >= first ? static_cast<size_t>(last - first + 1) : 0);
    for (int k = first; k <= last; k++)
        C0[k - first] = initiators - initiators_in_use.getVirtual(k);
    initiators_in_use.decreaseVirtualResourcesByRequirements();
    for (int k = first; k <= last; k++) {
        int i = k - first;
        int c1 = initiators - initiators_in_use.getVirtual(k);
        int a0 = C0[i] < entry(M0, i) ? C0[i] : entry(M0, i);
        int a1 = c1 < entry(M1, i) ? c1 : entry(M1, i);
        int d = a0 - a1 > 0 ? a0 - a1 : 0;
        if (a0 > 0 && a1 <= 0) _class->num_node_avail.decreaseVirtual(1, k, k);
        _class->num_init_avail.decreaseVirtual(d, k, k);
    }
}

// The mirror of the decrease: differences count only upwards, and the node comes back when the
// offer rises from none. With a0 at 0 and a1 at 1, the class gains one starter and one node.
void RunClassRec::increaseVirtualResourcesByRequirements(Vector<int> &M0, Vector<int> &M1) {
    const int first = virtual_spaces()->current_index, last = virtual_spaces()->last_index;
    std::vector<int> &C0 = free_before(last >= first ? static_cast<size_t>(last - first + 1) : 0);
    for (int k = first; k <= last; k++)
        C0[k - first] = initiators - initiators_in_use.getVirtual(k);
    initiators_in_use.increaseVirtualResourcesByRequirements();
    for (int k = first; k <= last; k++) {
        int i = k - first;
        int c1 = initiators - initiators_in_use.getVirtual(k);
        int a0 = C0[i] < entry(M0, i) ? C0[i] : entry(M0, i);
        int a1 = c1 < entry(M1, i) ? c1 : entry(M1, i);
        int d = a1 - a0 > 0 ? a1 - a0 : 0;
        if (a0 <= 0 && a1 > 0) _class->num_node_avail.increaseVirtual(1, k, k);
        _class->num_init_avail.increaseVirtual(d, k, k);
    }
}
