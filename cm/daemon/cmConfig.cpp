// The negotiator's configuration: the start-up pass, the parameters it
// copies from the configuration (again at every reconfiguration), the
// reconfiguration a hang-up asks for and the pending-reconfiguration flag.
#include <climits>
#include <vector>

#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/state/GroupRec.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/daemon/ReservedZbPartitions.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "cm/state/cmReservation.h"
#include "cm/reservations/cmReservationZb.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/ConfigInt.h"
#include "cm/state/cmFairShare.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"

namespace {

// Keywords of the negotiator's intervals and their defaults.
const int DEFAULT_MIN_CYCLE_DELAY = 5;
const int DEFAULT_MAX_CYCLE_DELAY = 60;

// Every interval is read in seconds and bounded, so that neither its
// multiples (3 and 5 times the minimum cycle delay) nor its milliseconds
// overflow.
int param_int(const char *name, int def, int lo = INT_MIN, int hi = MAX_CONFIG_INTERVAL_SECONDS) {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_int(name, def, lo, hi) : def;
}

// The data-staging settings: dstg_time (JIT or AT_SUBMIT, any case;
// AT_SUBMIT when not set or not one of them) and
// dstg_min_scheduling_interval (seconds, 0 when not set).
void read_dstg_settings(MzConfig &c) {
    const string when = c.param_string("dstg_time", "AT_SUBMIT");
    if (strcasecmpx(when.data(), "JIT") == 0) {
        DstgSchedHelper::dstg_time = DstgSchedHelper::JIT;
    } else {
        if (strcasecmpx(when.data(), "AT_SUBMIT") != 0)
            dprintfx(D_ALWAYS,
                     "dstg_time \"%s\" is neither JIT nor AT_SUBMIT; AT_SUBMIT is used.\n",
                     when.data());
        DstgSchedHelper::dstg_time = DstgSchedHelper::AT_SUBMIT;
    }
    DstgSchedHelper::min_scheduling_interval =
        c.param_int("dstg_min_scheduling_interval", 0, 0, MAX_CONFIG_INTERVAL_SECONDS);
    dprintfx(D_FULLDEBUG, "dstg_time = %s, dstg_min_scheduling_interval = %d\n",
             DstgSchedHelper::dstg_time == DstgSchedHelper::JIT ? "JIT" : "AT_SUBMIT",
             DstgSchedHelper::min_scheduling_interval);
}

// Each user or group record of the tree with its stanza of the record's
// name and type, looked up under the tree's lock (what: the type as the log
// names it). False when one has none.
template <class R>
bool with_stanzas(BTreeManager<R, char> &tree, MzConfig *config, int type, const char *what,
                  std::vector<std::pair<R *, ConfigStanza *>> &out) {
    bool complete = true;
    PlainHold hold(tree.lock, PlainHold::WRITE);
    typename BTreeManager<R, char>::PathList l(0, 5);
    for (void *e = tree.path.locate_first(l); e != nullptr; e = tree.path.locate_next(l)) {
        R *r = static_cast<R *>(e);
        ConfigStanza *s = config->find_stanza(r->name, type);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, "cm::reconfig: %s stanza is NULL.\n", what);
            complete = false;
        }
        out.push_back({r, s});
    }
    return complete;
}

// A user or group record's limits read again from its stanza and logged
// (what: the record's kind); the running-steps limit it had before.
template <class R>
int read_limits(R *r, ConfigStanza *s, const char *what) {
    const int old_maxjobs = r->maxjobs;
    r->readLimits(s);
    dprintfx(D_FULLDEBUG,
             "reconfig:: %s %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             what, r->name, r->max_steps_queued, r->max_steps_idle, r->maxjobs, r->max_total_tasks);
    return old_maxjobs;
}

}  // namespace

// The machine stanza's (else the "default" machine stanza's) limit of the
// steps its schedd may have scheduled at once; negative: no limit. (The
// schedd's count of running steps is a count, not this limit.)
static int configured_max_jobs_scheduled(MzConfig *config, cmMachine *m) {
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        config ? config->find_stanza(m->name().data(), STANZA_MACHINE) : nullptr,
        "configured_max_jobs_scheduled");
    if (!s) return -1;
    int v = s->get_int("max_jobs_scheduled", -1);
    return v < 0 ? -1 : v;
}

// Whether the administrator has fenced the machine's schedd (its stanza's
// schedd_fenced): its updates are not taken and its spool may be moved to
// another schedd.
static int configured_fenced(MzConfig *config, cmMachine *m) {
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        config ? config->find_stanza(m->name().data(), STANZA_MACHINE) : nullptr,
        "configured_fenced");
    if (!s) return 0;
    return s->get_bool("schedd_fenced", false) ? 1 : 0;
}

void cm::add_configured_machines() {
    if (cm_config == nullptr) return;
    StanzaSet set = cm_config->select_tree(STANZA_MACHINE);
    for (int i = 0; i < set.count(); i++) {
        ConfigStanza *s = set[i];
        if (s == nullptr || s->is_default()) continue;
        RefHolder<Machine> known = RefHolder<Machine>::adopt(
            Machine::find_machine(s->name().data()), "void cm::add_configured_machines()");
        if (known) continue;
        cmMachine *n = new cmMachine(s->name());
        if (Machine::add_machine(n) == 0) delete n;
    }
}

// ------------------------------------------------------------ start-up

// serverpath and the queues' lock, held in that order by a configuration
// read: init_params reaches them through the daemon while the read lasts.
struct cm::ConfigReadHolds {
    ConfigReadHolds(cm &d, PlainHold &sp, PlainHold &q) : daemon(d), serverpath(sp), queues(q) {
        daemon._read_holds = this;
    }
    ~ConfigReadHolds() { daemon._read_holds = nullptr; }
    ConfigReadHolds(const ConfigReadHolds &) = delete;
    ConfigReadHolds &operator=(const ConfigReadHolds &) = delete;

    cm &daemon;
    PlainHold &serverpath;
    PlainHold &queues;
};

void cm::config() {
    static const char *sig = "virtual void cm::config()";
    SemaphoreHolder config_hold(configLock(), SemaphoreHolder::WRITE, sig);
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::config\n");
    PlainHold serverpath_hold(serverpath.lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::config\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "cm::config");
    PlainHold queues_hold(update_queues_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "cm::config");
    bool configured;
    {
        ConfigReadHolds reading(*this, serverpath_hold, queues_hold);
        init_params();
        init_fair_share("cm::config");
        configured = theConfig != nullptr;
        dprintfx(D_LOCKING, " LOCK: Released lock for config_lock in cm::config\n\n");
        queues_hold.release();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "cm::config");
    }
    serverpath_hold.release();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::config\n\n");
    config_hold.release();
    if (!configured) {
        dprintfx(D_ALWAYS, "%s: cannot start without a readable configuration; exiting.\n",
                 myName());
        exit(1);
    }
    Terse = 1;
    Silent = 1;
    for (cmMachine *m : configured_machines(*this, sig)) {
        RefHolder<cmMachine> held = RefHolder<cmMachine>::adopt(m, sig);
        PlainHold machine(m->machine_lock, PlainHold::WRITE);
        m->max_jobs_scheduled = configured_max_jobs_scheduled(cm_config, m);
        m->fenced = configured_fenced(cm_config, m);
        if (m->master_node_exclusive)
            m->state_flags |= cmMachine::MASTER_NODE_EXCLUSIVE;
        else
            m->state_flags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;
    }
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "***       MIROZ_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

// ------------------------------------------------------------ parameters

void cm::init_params() {
    MzNetProcess::init_params();
    if (theConfig == nullptr) return;
    // The listener threads read it; a reconfiguration keeps the same object,
    // so it is written only when it changes (at start-up).
    if (cm_config != theConfig) cm_config = theConfig;
    // The log as configured, before anything below is logged; a
    // reconfiguration applies new debug flags to it.
    if (!_printer_ready.load())
        init_printer(1);
    else if (get_trunc_on_open() == 0)
        MzNetProcess::init_printer(1);
    // The tree dumps of the records are written only on request, into the
    // log directory (see the records' dump operations).
    cmReservation::readSettings(*theConfig);
    cmReservation::print_cmReservation("CM.MzReservation");

    Min_CM_cycle_delay = param_int("Min_CM_cycle_delay", DEFAULT_MIN_CYCLE_DELAY, 0);
    dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", Min_CM_cycle_delay.load());
    Max_CM_cycle_delay = param_int("Max_CM_cycle_delay", DEFAULT_MAX_CYCLE_DELAY);
    dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", Max_CM_cycle_delay.load());
    max_top_dogs = param_int("MAX_TOP_DOGS", 1, INT_MIN, INT_MAX);
    cycle_time_limit = param_int("NEGOTIATOR_CYCLE_TIME_LIMIT", 0, INT_MIN, INT_MAX);
    sysprio_threshold = param_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN, INT_MIN, INT_MAX);
    dprintfx(D_FULLDEBUG, "MAX_TOP_DOGS = %d, NEGOTIATOR_CYCLE_TIME_LIMIT = %d\n", max_top_dogs,
             cycle_time_limit);
    read_dstg_settings(*theConfig);

    // The scheduler is chosen once; a later SCHEDULER_TYPE takes effect at
    // the next start.
    if (scheduler == nullptr) {
        // The scheduler's initialisation reads the server path itself. The
        // queues' lock is below it in the lock order, so both are given up
        // and taken back in that order.
        // A throw from the choice leaves both given up, and the read's
        // holds give back nothing more.
        if (ConfigReadHolds *holds = _read_holds) {
            holds->queues.release();
            holds->serverpath.release();
        }
        Scheduler::select(this, theConfig);
        if (ConfigReadHolds *holds = _read_holds) {
            holds->serverpath.retake();
            holds->queues.retake();
        }
    }
    // Each reading describes the local cluster anew: the scheduling and the
    // resource tracker go on with this one (its role in a scale-across set,
    // its consumables).
    if (scheduler != nullptr) scheduler->take_configured_cluster(theConfig->this_cluster());

    int min = Min_CM_cycle_delay;
    int rescan = param_int("CM_RESCAN_SECONDS", 3 * min);
    if (rescan < min) {
        dprintfx(D_ALWAYS,
                 "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = 3 * min;
    }
    rescan_queue_interval = rescan;
    dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", rescan_queue_interval);

    int hold = param_int("CM_PARALLEL_HOLD_SECONDS", 0);
    if (hold < min) {
        hold = 5 * min;
        dprintfx(D_ALWAYS,
                 "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
                 hold);
    }
    assigned_queue.set_interval(hold);
    dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", hold);

    int completed = param_int("CM_COMPLETED_KEEP_SECONDS", 60);
    inactive_interval = completed;
    inactive_queue.set_interval(completed);
    dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", completed);

    int reject = param_int("CM_REJECT_DEFER_SECONDS", 300);
    reject_queue.set_interval(reject);
    dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", reject);

    {
        // PREEMPTION_SUPPORT: a number, or none (0), full (1), no_adapter (3).
        string ps = theConfig->param_string("PREEMPTION_SUPPORT", "");
        ps.strip();
        int support = 1;
        if (ps.empty() || ps.caseCompare("full") == 0)
            support = 1;
        else if (ps.caseCompare("none") == 0)
            support = 0;
        else if (ps.caseCompare("no_adapter") == 0)
            support = 3;
        else if (ps.isint())
            support = ps.toint();
        else
            dprintfx(D_ALWAYS, "Invalid PREEMPTION_SUPPORT value %s; full (1) is used.\n",
                     ps.data());
        preemption_support = support;
        dprintfx(D_FULLDEBUG, "Preemption support = %d\n", support);
    }

    loadavg_increment = theConfig->param_double("CM_LOADAVG_STEP", 0.5, 0.0, 1000000.0);
    dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", loadavg_increment);

    int update = param_int("CM_MACHINE_CHECK_SECONDS", 300);
    monitor_machines_timer.update_interval(update > 0 ? update * 1000 : 0);
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", update);

    int recalc = param_int("CM_SYSPRIO_RECALC_SECONDS", 0);
    rebalance_timer.update_interval(recalc > 0 ? recalc * 1000 : 0);
    if (recalc > 0) rebalance_timer.wakeup();
    dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", recalc);
    // The polling of local clusters applies only to the main cluster of a
    // scale-across configuration, which this cluster is not.

    set_machprio_expression(theConfig);
    if (theConfig->param_string("SYSPRIO", "").empty())
        dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
    set_sysprio_expression(theConfig);

    add_configured_machines();
    for (cmMachine *m : configured_machines(*this, "virtual void cm::init_params()")) {
        RefHolder<cmMachine> held =
            RefHolder<cmMachine>::adopt(m, "virtual void cm::init_params()");
        PlainHold machine(m->machine_lock, PlainHold::WRITE);
        m->cmInit(m->name());
    }
    theConfig->categories[0] = 2;

    if (theConfig->param_bool("TESSEL_WORKLOAD_MANAGEMENT", false)) {
        max_steps_running_per_machine = 64;
        dprintfx(D_FULLDEBUG,
                 "Tessel(init_params): max_steps_running_per_machine is being set to %d.\n",
                 max_steps_running_per_machine);
    }
    init_zorbane();
    peers.takeSettings();
}

// The Zorbane objects, made once when ZORBANE_ENABLED is set: the manager,
// the scheduling and the query models; the bridge is loaded for the
// scheduling model and the partitions' clean-up armed. A bridge that does
// not load is logged and the negotiator goes on (the cycle start loads it
// again).
void cm::init_zorbane() {
    const bool enabled = theConfig->param_bool("ZORBANE_ENABLED", false);
    ZbManager::configure(enabled, theConfig->param_string("ZORBANE_BRIDGE_LIBRARY", ""),
                         theConfig->param_string("ZORBANE_BRIDGE_CONFIG", ""));
    cmZbCycleStart::partition_reuse = theConfig->param_bool("ZORBANE_PARTITION_REUSE", false);
    cmZbPlacement::min_partition_size =
        std::max(0, theConfig->param_int("ZORBANE_MIN_PARTITION_SIZE", 0));
    if (!enabled || zb_manager != nullptr) return;
    cmZbCycleStart::reservations = reserved_zb_partitions;
    cmZbPlacement::bound_partition = bound_zorbane_partition;
    zb_manager = new cmZbManager();
    zb_machine = new cmZbMachine();
    zb_query_machine = new cmZbMachine();
    zb_query_machine->zb_machine_lock.set_lock_name("zb_query_machine.lock");
    cmZbManager *manager = zb_manager;
    cmStep::zb_counts_enter = [](int state) {
        return thecm && thecm->zb_manager ? thecm->zb_manager->incrementZbJobCounts(state) : 0;
    };
    cmStep::zb_counts_leave = [](int counted) {
        if (thecm && thecm->zb_manager) thecm->zb_manager->releaseZbJobCounts(counted);
    };
    if (manager->initializeZb(zb_machine) == 0)
        dprintfx(D_ALWAYS, "MZ: ZB: the bridge %s is loaded for machine %s\n",
                 ZbManager::bridgeLibrary().data(), zb_machine->name.data());
    else
        dprintfx(D_ALWAYS,
                 "MZ: ZB: the bridge could not be loaded; Zorbane waits for the next cycle\n");
    zb_query_machine->name = zb_machine->name;
    zb_partition_manager = new cmZbPartitionManager(zb_machine);
    clean_partitions_timer.setManager(zb_partition_manager);
    clean_partitions_timer.update_interval(600000);
}

// ------------------------------------------------------------ reconfiguration

void cm::rescan_raised_limit(UserGroupRec *r, int old_limit, const char *what) {
    const int now = r->maxjobs;
    if (old_limit < 0 || now == old_limit) return;
    if (now >= 0 && now <= r->steps_running.getReal()) return;
    dprintfx(D_NEGOTIATE, "Rescanning all steps for %s %s\n", what, r->name);
    BTreeManager<AuxClassRec, char>::PathList al(0, 5);
    for (void *e = r->class_records.path.locate_first(al); e != nullptr;
         e = r->class_records.path.locate_next(al))
        static_cast<AuxClassRec *>(e)->queued_queue.do_scan(set_rescan_on, nullptr, nullptr);
}

void cm::rescan_raised_schedd_limit(cmMachine *m, int old_limit) {
    const int now = m->max_jobs_scheduled;
    if (old_limit < 0 || now == old_limit) return;
    if (now >= 0 && now <= m->steps_scheduled.getReal()) return;
    dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", m->name().data());
    m->schedd_steppath.do_scan(set_rescan_on, nullptr, nullptr);
}

int cm::reconfig_records() {
    // All stanzas are looked up first: when a "default" one is missing the
    // records keep the limits they have.
    std::vector<std::pair<UserRec *, ConfigStanza *>> users;
    std::vector<std::pair<GroupRec *, ConfigStanza *>> groups;
    bool complete = with_stanzas(userpath, cm_config, STANZA_USER, "User", users);
    if (!with_stanzas(grouppath, cm_config, STANZA_GROUP, "Group", groups)) complete = false;
    if (complete) {
        for (auto &p : users) {
            UserRec *u = p.first;
            const int old_maxjobs = read_limits(u, p.second, "UserRec");
            dprintfx(D_RESERVATION,
                     "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations "
                     "= %d\n",
                     u->name, u->max_reservations, u->cur_total_reservations);
            std::vector<AuxClassRec *> aux;
            BTreeManager<AuxClassRec, char>::PathList al(0, 5);
            for (void *e = u->class_records.path.locate_first(al); e != nullptr;
                 e = u->class_records.path.locate_next(al))
                aux.push_back(static_cast<AuxClassRec *>(e));
            for (AuxClassRec *a : aux) {
                // A class record without its stanzas keeps its limits
                // (initialize logs why).
                if (a->initialize(u) == 0) continue;
                dprintfx(D_FULLDEBUG,
                         "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, "
                         "max_steps_idle=%d, "
                         "max_steps_running=%d, max_total_tasks=%d\n",
                         u->name, a->className(), a->max_steps_queued, a->max_steps_idle,
                         a->maxjobs, a->max_total_tasks);
                if (a->at_limit) a->check_maxqueued();
            }
            rescan_raised_limit(u, old_maxjobs, "user");
            if (u->flags & UserRec::FLAG_AT_LIMIT) u->check_maxqueued_user();
        }
        for (auto &p : groups) {
            GroupRec *g = p.first;
            const int old_maxjobs = read_limits(g, p.second, "GroupRec");
            rescan_raised_limit(g, old_maxjobs, "group");
            if (g->flags & GroupRec::FLAG_AT_LIMIT) g->check_maxqueued_group();
        }
    } else {
        dprintfx(D_ALWAYS,
                 "cm::reconfig: a \"default\" stanza is missing; the user and group limits stay as "
                 "they were.\n");
    }
    for (auto &p : users)
        if (p.second) p.second->rel_ref("void cm::reconfig()");
    for (auto &p : groups)
        if (p.second) p.second->rel_ref("void cm::reconfig()");
    if (complete) classpath.do_scan(ClassRec::reconfig, nullptr, nullptr);
    return complete ? 1 : 0;
}

void cm::reconfig_machines() {
    bool authenticate = cm_config && cm_config->param_bool("Machine_Authenticate", false);
    std::vector<RefHolder<cmMachine>> down;
    for (cmMachine *m : machineSnapshot()) {
        RefHolder<cmMachine> held = RefHolder<cmMachine>::adopt(m, "void cm::reconfig()");
        PlainHold machine(m->machine_lock, PlainHold::WRITE);
        if (authenticate && (m->state_flags & cmMachine::HEARD_FROM) &&
            !machineIsConfigured(m->name())) {
            m->state_flags &= ~cmMachine::HEARD_FROM;
            down.emplace_back(m, "void cm::reconfig()");
        }
        const int old_limit = m->max_jobs_scheduled;
        m->max_jobs_scheduled = configured_max_jobs_scheduled(cm_config, m);
        m->fenced = configured_fenced(cm_config, m);
        rescan_raised_schedd_limit(m, old_limit);
        bool exclusive = (m->state_flags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
        if (exclusive != (m->master_node_exclusive != 0)) {
            if (m->master_node_exclusive)
                m->state_flags |= cmMachine::MASTER_NODE_EXCLUSIVE;
            else
                m->state_flags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;
        }
    }
    for (RefHolder<cmMachine> &m : down) {
        PlainHold machine(m->machine_lock, PlainHold::WRITE);
        m->machine_down();
        machine.release();
        m.release();
    }
}

void cm::reconfig() {
    static const char *sig = "void cm::reconfig()";
    SemaphoreHolder config_hold(configLock(), SemaphoreHolder::WRITE, sig);
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::reconfig\n");
    PlainHold serverpath_hold(serverpath.lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::reconfig\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "cm::reconfig");
    PlainHold queues_hold(update_queues_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "cm::reconfig");
    {
        ConfigReadHolds reading(*this, serverpath_hold, queues_hold);
        if (fairShareOn() && fair_share_table) fair_share_table->update_ALL("cm::reconfig");
        dprintfx(D_ALWAYS, "Re reading config file\n");
        const int old_dstg_time = DstgSchedHelper::dstg_time;
        init_params();
        if (old_dstg_time == DstgSchedHelper::JIT &&
            DstgSchedHelper::dstg_time == DstgSchedHelper::AT_SUBMIT) {
            const bool made = DstgSchedHelper::exists();
            dprintfx(D_FULLDEBUG,
                     "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of "
                     "SchedWindows = %d\n",
                     made ? DstgSchedHelper::me()->countOfSchedWindows() : 0);
            if (made) DstgSchedHelper::me()->removeAllSchedWindows();
        }
        init_fair_share("cm::reconfig");
    }
    serverpath_hold.release();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::reconfig\n\n");
    if (cm_config != nullptr) {
        reconfig_records();
        reconfig_machines();
    }
    if (external_scheduler) starter.requeue_assigned_steps();
    queues_hold.release();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "cm::reconfig");
    config_hold.release();
}
