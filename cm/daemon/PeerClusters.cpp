// The negotiator's peer clusters (PeerClusters.h).
#include "cm/daemon/PeerClusters.h"

#include <string>
#include <utility>
#include <vector>

#include "cm/daemon/ClusterPort.h"
#include "cm/daemon/LocalCMTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/outbound/ClusterDownOutboundTx.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ClusterLinkSettings.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/net/SslFailureMail.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

// What the change routines need to know of this cluster, with the values that hold when it has no
// configuration: not the main cluster, and the default timeout in seconds.
struct ClusterInfo {
    bool main = false;
    int timeout = MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
};

// Copies the two values out, so the reference to the cluster object is given back before the
// caller takes any step lock.
ClusterInfo this_cluster_info(cm *n, const char *sig) {
    ClusterInfo i;
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(n->cm_config ? n->cm_config->this_cluster() : nullptr, sig);
    if (cl) {
        i.main = cl->isScaleAcrossMain() != 0;
        i.timeout = cl->scale_across_timeout;
    }
    return i;
}

// Every step of the tree, each held (the tree's lock only while the list
// is made). A walk moves each entry out in turn; what a throw leaves
// unreached is given back with the list.
std::vector<RefHolder<cmStep>> step_work_list(cm *n, const char *sig) {
    std::vector<RefHolder<cmStep>> out;
    // Each step gets its reference while the tree is still locked, so none can go away between
    // being found and being held. The callers then take the steps' own locks without holding the
    // tree's; a step may have left the tree by the time it is reached.
    MZ_READ_HOLD(hold, n->global_steppath.lock, "global_steppath");
    BTreeManager<cmStep, string>::PathList list(0, 5);
    for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
         e = n->global_steppath.path.locate_next(list))
        out.emplace_back(static_cast<cmStep *>(e), sig);
    return out;
}

// Every known cluster, each held: a walk that stops early (or throws)
// gives back the clusters it did not reach with the list.
std::vector<RefHolder<MzMCluster>> held_clusters(const char *sig) {
    std::vector<MzMCluster *> all = MzMCluster::all_clusters();
    std::vector<RefHolder<MzMCluster>> out;
    // With the room reserved, no push_back has to allocate and throw halfway, which would leave
    // the rest of the raw references in all with no holder.
    out.reserve(all.size());
    // adopt takes over the reference that came with each pointer instead of adding another.
    for (MzMCluster *c : all) out.push_back(RefHolder<MzMCluster>::adopt(c, sig));
    return out;
}

// Takes seconds and arms in milliseconds, so a timeout of 300 is passed on as 300000. Both callers
// hold the step's scale-across lock for writing.
void arm_timer(ScaleAcrossStepData &sa, int seconds) {
    arm_scale_across_timer(sa._timer, sa._event, seconds * 1000, sa._arrival_states.name(),
                           D_FULLDEBUG);
}

}  // namespace

// ---- starting a change

void PeerClusters::startChange(void (*routine)(void *), MzMCluster *cluster, const char *name,
                               const char *sig, const char *failure) {
    // The thread's reference: it gives it back in changeDone.
    RefHolder<MzMCluster> held(cluster, sig);
    {
        // Counted before the thread starts: a quick thread could otherwise reach changeDone first
        // and take the count below zero, and changesRunning could miss a running change.
        std::lock_guard<std::mutex> hold(_lock);
        _changes++;
    }
    int rc = Thread::start(Thread::default_attrs, routine, cluster, 0, name);
    // Only a negative result other than -99 undoes the count and the reference; with any other
    // result both are left for changeDone. The failure text must take a string and an int, in that
    // order.
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, failure, sig, rc);
        {
            std::lock_guard<std::mutex> hold(_lock);
            _changes--;
        }
        held.release();
    } else {
        // Lets go of the pointer without giving the reference back, since it now belongs to the
        // routine.
        held.detach();
    }
}

// The last step of each change routine. The cluster may be gone after rel_ref, so it must not be
// used from there on. The count drops only afterwards, so a count of zero means that no finished
// change still has its reference to give back.
void PeerClusters::changeDone(MzMCluster *cluster, const char *sig) {
    cluster->rel_ref(sig);
    std::lock_guard<std::mutex> hold(_lock);
    _changes--;
}

void PeerClusters::startDownThread(MzMCluster *cluster) {
    static const char *sig = "void PeerClusters::startDownThread(MzMCluster*)";
    // Only an early way out that saves a thread. Two callers can both pass it, so setMark in the
    // thread decides again which of them makes the change.
    if (cluster == nullptr || !cluster->flagIsSet(MzMCluster::CLUSTER_UP)) return;
    dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to DOWN state.\n",
             cluster->name().data());
    startChange(&PeerClusters::markDownThread, cluster, "PeerClusters::markDownThread", sig,
                "%s: Can not start new thread to change cluster state. rc = %d\n");
}

void PeerClusters::startUpThread(MzMCluster *cluster) {
    static const char *sig = "void PeerClusters::startUpThread(MzMCluster*)";
    if (cluster == nullptr || cluster->flagIsSet(MzMCluster::CLUSTER_UP)) return;
    if (!cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN)) {
        // The answer completes the change.
        dprintfx(D_MUSTER, "SA: The CM contact of cluster %s is unknown; asking for it.\n",
                 cluster->name().data());
        // No thread is started and nothing is counted in _changes here; the true asks for the
        // cluster to be marked up once the contact has been taken.
        requestRemoteCMContact(cluster, true);
        return;
    }
    dprintfx(D_MUSTER, "SA: Starting thread to mark cluster %s to UP state.\n",
             cluster->name().data());
    startChange(&PeerClusters::markUpThread, cluster, "PeerClusters::markUpThread", sig,
                "%s: Can not start new thread to change cluster state. rc = %d\n");
}

void PeerClusters::startResetThread(MzMCluster *cluster) {
    static const char *sig = "void PeerClusters::startResetThread(MzMCluster*)";
    if (cluster == nullptr) return;
    dprintfx(D_MUSTER, "SA: Starting thread to reset cluster %s state.\n", cluster->name().data());
    startChange(&PeerClusters::resetThread, cluster, "PeerClusters::resetThread", sig,
                "%s: Can not start new thread to reset cluster state. rc = %d\n");
}

void PeerClusters::markDownThread(void *arg) {
    MzMCluster *c = static_cast<MzMCluster *>(arg);
    PeerClusters &peers = cm::thecm->peers;
    peers.markDown(c);
    peers.changeDone(c, "static void PeerClusters::markDownThread(void*)");
}

void PeerClusters::markUpThread(void *arg) {
    MzMCluster *c = static_cast<MzMCluster *>(arg);
    PeerClusters &peers = cm::thecm->peers;
    peers.markUp(c);
    peers.changeDone(c, "static void PeerClusters::markUpThread(void*)");
}

void PeerClusters::resetThread(void *arg) {
    MzMCluster *c = static_cast<MzMCluster *>(arg);
    PeerClusters &peers = cm::thecm->peers;
    // The peer has to go down first: on a cluster that is already up, setMark would return false
    // and markUp would do nothing. For a peer that is already down this half is skipped.
    if (c->flagIsSet(MzMCluster::CLUSTER_UP)) peers.markDown(c);
    // A reset brings the peer up whatever its contact mark says.
    peers.markUp(c);
    // Logged before changeDone, which gives back the reference that keeps c and its name alive.
    dprintfx(D_MUSTER, "SA: The reset of cluster %s state is done.\n", c->name().data());
    peers.changeDone(c, "static void PeerClusters::resetThread(void*)");
}

// The number of changes begun and not yet through changeDone. It is a snapshot: another change can
// start as soon as the lock is released.
int PeerClusters::changesRunning() {
    std::lock_guard<std::mutex> hold(_lock);
    return _changes;
}

// ---- the changes

bool PeerClusters::setMark(MzMCluster *cluster, bool up, const char *sig) {
    const char *name = cluster->name().data();
    const char *mark = up ? "UP" : "DOWN";
    dprintfx(D_MUSTER, "%s: Attempting to mark cluster %s %s.\n", sig, name, mark);
    // set_cluster_up tells whether the mark really changed. Of several threads marking the same
    // cluster the same way, only the one that changed it goes on to the steps; the others get
    // false and stop.
    if (!cluster->set_cluster_up(up)) {
        dprintfx(D_MUSTER, "%s: Cluster %s is already %s. No action taken.\n", sig, name,
                 up ? "up" : "down");
        return false;
    }
    {
        // _up keeps names, not pointers, because a reconfiguration replaces the cluster objects;
        // takeSettings looks the new ones up here to carry the marks over.
        std::lock_guard<std::mutex> hold(_lock);
        if (up)
            _up.insert(name);
        else
            _up.erase(name);
    }
    dprintfx(D_MUSTER, "%s: Cluster %s is marked %s.\n", sig, name, mark);
    return true;
}

void PeerClusters::markDown(MzMCluster *cluster) {
    static const char *sig = "void PeerClusters::markDown(MzMCluster*)";
    if (!setMark(cluster, false, sig)) return;
    ClusterInfo info = this_cluster_info(_cm, sig);
    // Only the main cluster goes through the steps; any other cluster is finished once the mark is
    // set.
    if (!info.main) return;

    // One entry per schedd, gathering the steps it has to send again, so that each schedd gets a
    // single order however many of its steps are affected.
    struct TargetSchedd {
        RefHolder<cmMachine> machine;
        std::vector<string> steps;
    };
    std::vector<TargetSchedd> targets;
    for (RefHolder<cmStep> &entry : step_work_list(_cm, sig)) {
        // Declared before the two holds on purpose: locals are destroyed in reverse order, so both
        // locks are released before the reference that keeps the step, and the locks in it, alive.
        RefHolder<cmStep> step = std::move(entry);
        cmStep *s = step.get();
        if (!s->isScaleAcross() || s->_scale_across_step_data == nullptr) continue;
        MZ_READ_HOLD(step_hold, s->stepLock(), "Step");
        MZ_WRITE_HOLD(sa_hold, s->scaleAcrossLock(), "_scale_across_lock");
        ScaleAcrossStepData &sa = s->getScaleAcross();
        ScaleAcrossClusterStates &states = sa._arrival_states;
        int mine = states.stateOf(cluster);
        // A step that has no state for this cluster, or was never sent to it, does not depend on
        // the peer and is left as it is.
        if (mine < 0 || mine == ScaleAcross::NOT_SENT) continue;
        const int st = s->state_code;
        bool resend = false;
        // Example: cluster A goes down while a PENDING step has A at SENT and B and C at RECEIVED.
        // A becomes TIMEOUT, B and C go back to SENT, and the step is sent again. Were the step
        // IDLE, only A would change and no resend would follow.
        for (StepCluster *e : states.entries()) {
            if (e->cluster == cluster) {
                if (st == Step::IDLE || st == Step::PENDING) states.write(e, ScaleAcross::TIMEOUT);
            } else if (st == Step::PENDING && e->state == ScaleAcross::RECEIVED) {
                states.write(e, ScaleAcross::SENT);
                resend = true;
            }
        }
        // With no other cluster put back to SENT there is no new answer to wait for, so the timer
        // is not touched.
        if (!resend) continue;
        cmMachine *m = s->_schedd_machine;
        // A step without a schedd machine gets no order, but its states stay rewritten and its
        // timer is still armed below.
        if (m != nullptr) {
            TargetSchedd *t = nullptr;
            for (TargetSchedd &x : targets)
                if (x.machine.get() == m) t = &x;
            // t is set again from back() after the push_back, because growing the vector can move
            // its elements and leave earlier pointers into it invalid.
            if (t == nullptr) {
                targets.push_back({RefHolder<cmMachine>(m, sig), {}});
                t = &targets.back();
            }
            t->steps.push_back(s->id());
        }
        arm_timer(sa, info.timeout);
    }
    // Runs after the walk, when no step or scale-across lock is held any more. Each machine's
    // reference is given back as soon as its order is queued.
    for (TargetSchedd &t : targets) {
        t.machine->queueSchedd(new ClusterDownOutboundTx(cluster->name(), t.steps));
        t.machine.release();
    }
}

void PeerClusters::markUp(MzMCluster *cluster) {
    static const char *sig = "void PeerClusters::markUp(MzMCluster*)";
    if (!setMark(cluster, true, sig)) return;
    ClusterInfo info = this_cluster_info(_cm, sig);
    if (info.main) {
        for (RefHolder<cmStep> &entry : step_work_list(_cm, sig)) {
            // As in markDown, the step's holder comes before the locks so that it outlives them.
            RefHolder<cmStep> step = std::move(entry);
            cmStep *s = step.get();
            if (!s->isScaleAcross() || s->_scale_across_step_data == nullptr) continue;
            MZ_READ_HOLD(step_hold, s->stepLock(), "Step");
            MZ_WRITE_HOLD(sa_hold, s->scaleAcrossLock(), "_scale_across_lock");
            ScaleAcrossStepData &sa = s->getScaleAcross();
            int mine = sa._arrival_states.stateOf(cluster);
            bool idle = s->state_code == Step::IDLE;
            // startUpThread does not get here with an unknown contact, but a reset does. Nothing
            // can be sent to such a peer yet, so an idle step goes back to NOT_SENT and no timer
            // is armed.
            if (!cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN)) {
                if (idle) sa._arrival_states.state(cluster, ScaleAcross::NOT_SENT);
            } else if (mine == ScaleAcross::SENT || mine == ScaleAcross::RECEIVED ||
                       mine == ScaleAcross::TIMEOUT) {
                // An idle step's earlier answer no longer counts: RECEIVED and TIMEOUT both become
                // SENT. A step that is not idle keeps its state, though its timer is armed as
                // well.
                if (idle) sa._arrival_states.state(cluster, ScaleAcross::SENT);
                arm_timer(sa, info.timeout);
            }
        }
        // Comes after the walk because the walk turns RECEIVED into SENT; an answer to the refetch
        // that arrived before its step was reached would be lost.
        if (cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN))
            _cm->send_status(&cm::sendRefetchTx, cluster);
    }
    // Done whether or not this cluster is the main one, and also when the contact is already
    // known.
    requestRemoteCMContact(cluster);
}

// ---- polling and announcements

void PeerClusters::pollLocalCMs() {
    static const char *sig = "void PeerClusters::pollLocalCMs()";
    dprintfx(D_FULLDEBUG, "SA: polling local CMs.\n");
    for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *c = held.get();
        // Leaves the peers that are marked down and are not the main cluster. A peer that is up is
        // not polled, so polling one ends once it is marked up.
        if (c->local || c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN) ||
            c->flagIsSet(MzMCluster::CLUSTER_UP))
            continue;
        RefHolder<PollingLocalCMOutboundTransaction> tx(new PollingLocalCMOutboundTransaction(c),
                                                        sig);
        dprintfx(D_MUSTER, "SA: queue polling request for local CM, %s.\n", c->name().data());
        c->queueCM(tx.get());
    }
}

void MonitorLocalCMs::IntervalAction() {
    dprintfx(D_PERF, "MonitorLocalCMs::IntervalAction: Entered\n");
    // The timer's action can find no daemon object, and then only writes its two log lines.
    if (cm::thecm != nullptr) cm::thecm->peers.pollLocalCMs();
    dprintfx(D_PERF, "MonitorLocalCMs::IntervalAction: Exiting\n");
}

namespace {

// This cluster's multicluster record, with a reference; null without one.
RefHolder<MzMCluster> own_mcluster(MzConfig *config, const char *sig) {
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    // The record has a reference of its own, so it stays valid after cl gives the cluster back on
    // return.
    return cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
}

// A transaction's reference for the time it is handed to a queue, given
// back on every way out; both ends write the count they leave.
class CountedTxRef {
  public:
    CountedTxRef(TransAction *tx, const char *label) : _tx(tx), _label(label) {
        int refs = _tx->get_ref(_label);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", _label, refs);
    }
    ~CountedTxRef() {
        // The transaction may be destroyed by this call, so the log line below uses the returned
        // count and the label, not _tx.
        int refs = _tx->rel_ref(_label);
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", _label, refs);
    }
    // A copy would give the same reference back a second time.
    CountedTxRef(const CountedTxRef &) = delete;
    CountedTxRef &operator=(const CountedTxRef &) = delete;

  private:
    TransAction *_tx;
    const char *_label;
};

}  // namespace

void PeerClusters::requestMainCMContact() {
    static const char *sig = "void PeerClusters::requestMainCMContact()";
    RefHolder<MzMCluster> self = own_mcluster(_cm->cm_config, sig);
    if (!self) return;
    for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *c = held.get();
        if (c->local || !c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN)) continue;
        auto *tx = new FirstRemoteCMContactOutboundTransaction(c, ClusterContact::of(*self));
        // Holds the transaction before it is offered to the queue. When the queue refuses it, this
        // reference is what gets it cleaned up on the way out.
        CountedTxRef queued(tx, sig);
        if (!RemoteCMContactOutboundTransaction::queueToInboundSchedd(tx))
            dprintfx(D_ALWAYS,
                     "%s: No inbound schedd is configured for the main cluster %s; the first "
                     "contact cannot be queued.\n",
                     sig, c->name().data());
        // Stops at the first main cluster found, whether or not the request could be queued.
        return;
    }
}

void PeerClusters::requestRemoteCMContact(MzMCluster *target, bool upWhenTaken) {
    static const char *sig = "void PeerClusters::requestRemoteCMContact(MzMCluster*, bool)";
    RefHolder<MzMCluster> self = own_mcluster(_cm->cm_config, sig);
    if (!self) return;
    for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *c = held.get();
        // A null target means every peer; otherwise only the given one is asked.
        if (c->local || (target != nullptr && target != c)) continue;
        // A peer without an inbound schedd cannot be asked.
        if (c->inbound_hosts.size() == 0) continue;
        // When a request already waiting for this peer takes over the wish to mark it up, a second
        // one is not sent. Plain requests skip this check and are queued each time.
        if (upWhenTaken && PeerCMContactOutboundTransaction::joinWaiting(c)) continue;
        RefHolder<PeerCMContactOutboundTransaction> tx(
            new PeerCMContactOutboundTransaction(c, ClusterContact::of(*self), upWhenTaken), sig);
        RemoteCMContactOutboundTransaction::queueToInboundSchedd(tx.get());
    }
}

void PeerClusters::takeSettings() {
    static const char *sig = "void PeerClusters::takeSettings()";
    MzConfig *config = _cm->cm_config;
    // Remembered here because _roles_taken is set further down, before the last line needs to know
    // whether this is a first call or a reconfiguration.
    const bool again = _roles_taken;
    // Peers are down until this negotiator has seen them up; a new
    // configuration's objects take over what it saw, and the contacts it
    // learned.
    ClusterContact::restoreKnown();
    for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
        RefHolder<MzMCluster> held = std::move(entry);
        MzMCluster *c = held.get();
        if (c->local) continue;
        bool up;
        {
            // Held for the lookup only, so set_cluster_up runs without _lock.
            std::lock_guard<std::mutex> hold(_lock);
            up = _up.count(c->name().data()) != 0;
        }
        c->set_cluster_up(up);
    }
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc =
        cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
    // A reconfiguration that changes this cluster's role tells the main
    // cluster: a new local cluster announces itself, a former one says it
    // is gone (under its former name).
    bool local_now = cl && mc && cl->isScaleAcrossLocal();
    string name_now = mc ? mc->name() : string();
    // The first call announces nothing, as there is no earlier role to compare with; startLinks
    // makes the first contact.
    if (_roles_taken && local_now && !_was_local) {
        requestMainCMContact();
    } else if (_roles_taken && !local_now && _was_local) {
        for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
            RefHolder<MzMCluster> held = std::move(entry);
            MzMCluster *c = held.get();
            if (c->local || !c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN)) continue;
            // The null semaphore means nobody waits for this notice, unlike the one in stopLinks.
            RefHolder<LocalCMShutdownOutboundTransaction> tx(
                new LocalCMShutdownOutboundTransaction(nullptr, _was_local_name), sig);
            c->queueCM(tx.get());
            break;
        }
    }
    _roles_taken = true;
    _was_local = local_now;
    // Kept for the next call. If this cluster is local as "a" now and is no longer local, named
    // "b", at the next reconfiguration, the notice then goes out under "a", the name the main
    // cluster knows.
    _was_local_name = name_now;
    // Stays 0 unless this cluster is the main one, so a cluster that loses that role also has its
    // timer updated. A configured 60 reaches the timer as 60000.
    int interval = 0;
    if (cl && mc && cl->isScaleAcrossMain()) {
        interval = local_cm_polling_interval(*_cm->cm_config);
        dprintfx(D_FULLDEBUG, "Local CM polling Interval = %d\n", interval);
    }
    _cm->monitor_local_cms_timer.update_interval(interval * 1000);
    if (!cl || !mc) {
        // Without a multicluster record, keys left from an earlier configuration must not stay in
        // use.
        ClusterCmQueue::setKeys(nullptr);
        return;
    }
    std::string why;
    std::shared_ptr<ClusterKeys> keys =
        ClusterKeys::load(cluster_keys_dir(*_cm->cm_config), why, mc->ssl_cipher_list.data());
    if (!keys) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster "
                 "processing will be disabled.\n",
                 sig);
        dprintfx(D_ALWAYS, "%s: %s\n", sig, why.c_str());
        send_ssl_failure_mail(_cm->cm_config);
        // With the record detached, own_mcluster returns an empty holder and startLinks returns
        // early, so contact requests and the port stay off. mc still holds the record until this
        // function returns.
        cl->multicluster = 0;
        cl->setMCluster(nullptr);
        ClusterCmQueue::setKeys(nullptr);
        return;
    }
    // Set before the requests below are queued, and before startLinks, which reads the keys back
    // from here.
    ClusterCmQueue::setKeys(keys);
    // A reconfiguration asks every peer for contact again.
    if (again && cl->isScaleAcrossMain()) requestRemoteCMContact(nullptr);
}

// ---- start and end

void PeerClusters::startLinks() {
    // Needs takeSettings to have run first, since that is what loads the keys and may detach the
    // multicluster record.
    static const char *sig = "void PeerClusters::startLinks()";
    MzConfig *config = _cm->cm_config;
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc =
        cl ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig) : RefHolder<MzMCluster>();
    if (!cl || !mc) return;
    std::shared_ptr<ClusterKeys> keys = ClusterCmQueue::keys();
    if (mc->secure_cm_port > 0 && keys) {
        _port = new ClusterPort();
        // A port that fails to open is dropped and _port is null again, so stopLinks has nothing
        // to stop. The contact requests below are made all the same.
        if (_port->open(mc->secure_cm_port, keys) != 0) {
            delete _port;
            _port = nullptr;
        }
    }
    // The main cluster asks every peer, a local one announces itself to the main cluster, and a
    // cluster with neither role sends nothing.
    if (cl->isScaleAcrossMain())
        requestRemoteCMContact(nullptr);
    else if (cl->isScaleAcrossLocal())
        requestMainCMContact();
}

void PeerClusters::stopLinks() {
    static const char *sig = "void PeerClusters::stopLinks()";
    MzConfig *config = _cm->cm_config;
    // Copied out of the inner block so that the reference to the cluster is given back before the
    // wait below.
    bool local = false;
    {
        RefHolder<MzCluster> cl =
            RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
        local = cl && cl->isScaleAcrossLocal();
    }
    if (local) {
        for (RefHolder<MzMCluster> &entry : held_clusters(sig)) {
            RefHolder<MzMCluster> held = std::move(entry);
            MzMCluster *c = held.get();
            if (c->local || !c->flagIsSet(MzMCluster::SCALE_ACROSS_MAIN)) continue;
            // Waits until the notice is sent or given up (its destructor
            // posts done).
            Semaphore done(0, 0, 0);
            RefHolder<LocalCMShutdownOutboundTransaction> tx(
                new LocalCMShutdownOutboundTransaction(&done, string()), sig);
            int queued = c->queueCM(tx.get());
            // Must come before done.p(): the destructor posts done, and it cannot run while this
            // function still holds a reference, so the wait would never end.
            tx.release();
            // If nothing was queued there is no wait. Otherwise the wait also keeps done, which
            // lives on this stack, in place until the destructor has posted it.
            if (queued) {
                // The queue's thread sends it with the process-wide control.
                bool had = Thread::hasControl();
                if (had) Thread::loseControl();
                done.p();
                // Control is taken back only if this thread had it on entry, so the caller finds
                // it as it was.
                if (had) Thread::gainControl();
            }
            break;
        }
    }
    // The port closes after the notice is dealt with; it is null when it was never opened, and is
    // set to null here so that a second call does nothing.
    if (_port != nullptr) {
        _port->stop();
        delete _port;
        _port = nullptr;
    }
}
