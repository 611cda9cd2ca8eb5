/*
 * Holds a cluster's settings and answers questions that join them to shared objects: the
 * multicluster object, the class rules and the consumable resources. Work on the multicluster
 * object starts by taking a counted reference under a mutex, then runs on that reference with the
 * mutex free. Resource calls share one lookup, in which a machine's set comes before the
 * cluster's, and are meant to run in order: resolve to mark the requirements, use to charge them
 * to an id, release to give back by that id. The class rule tables have no lock, so they must be
 * filled before other threads read them.
 */
#include "coremz/model/MzCluster.h"

#include <climits>

#include "coremz/model/Machine.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

MzCluster::MzCluster() : networkid_lock(1, 0, 0) {}

MzCluster::~MzCluster() {
    // Gives back the reference taken in setMCluster. The mutex is not taken here, so no other
    // thread may still be using the cluster.
    if (_mcluster) _mcluster->rel_ref(__PRETTY_FUNCTION__);
}

MzMCluster *MzCluster::getMCluster() {
    static const char *sig = "MzMCluster* MzCluster::getMCluster()";
    std::lock_guard<std::mutex> hold(_mcluster_mutex);
    MzMCluster *mc = _mcluster;
    // The reference must be taken while the mutex is held. Otherwise setMCluster on another thread
    // could swap the pointer and drop the last reference between the read and this call.
    if (mc) mc->get_ref(sig);
    return mc;
}

void MzCluster::setMCluster(MzMCluster *mc) {
    static const char *sig = "void MzCluster::setMCluster(MzMCluster*)";
    // Taken before the old reference is dropped, so setting the object already held is harmless:
    // its count goes from 1 to 2 and back to 1, never to 0.
    if (mc) mc->get_ref(sig);
    MzMCluster *old;
    {
        std::lock_guard<std::mutex> hold(_mcluster_mutex);
        old = _mcluster;
        _mcluster = mc;
    }
    // Runs after the block has ended because the mutex is not recursive: a release that led back
    // into getMCluster would deadlock under it.
    if (old) old->rel_ref(sig);
}

MzMCluster *MzCluster::getRemoteCluster(const string &name) {
    if (multicluster == 0 || name.empty()) return nullptr;
    return MzMCluster::find_cluster(name.data());
}

MzMCluster *MzCluster::getRemoteCluster(Machine *sender) {
    if (multicluster == 0 || sender == nullptr) return nullptr;
    return MzMCluster::find_cluster_of_cm(sender->name().data());
}

// On a false return flags is left untouched, so callers must test the result before they read it.
bool MzCluster::mcluster_flags(const char *label, int &flags) {
    if (multicluster == 0) return false;
    RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(getMCluster(), label);
    if (!mc) return false;
    flags = mc->flags();
    return true;
}

int MzCluster::isScaleAcrossLocal() {
    int f = 0;
    if (!mcluster_flags("Boolean MzCluster::isScaleAcrossLocal()", f)) return 0;
    // The main bit wins: with both bits set this gives 0 and isScaleAcrossMain gives 1, so the
    // same flags never make both true.
    return (f & MzMCluster::SCALE_ACROSS_MAIN) == 0 && (f & MzMCluster::SCALE_ACROSS_LOCAL) != 0;
}

int MzCluster::isScaleAcrossMain() {
    int f = 0;
    if (!mcluster_flags("Boolean MzCluster::isScaleAcrossMain()", f)) return 0;
    return (f & MzMCluster::SCALE_ACROSS_MAIN) != 0;
}

void MzCluster::get_networkid_list_copy(Vector<unsigned long> &out) {
    static const char *sig = "void MzCluster::get_networkid_list_copy(Vector<long unsigned int>&)";
    SemaphoreHolder hold(networkid_lock, SemaphoreHolder::READ, sig, sig);
    if (networkid_list.size() > 0) out = networkid_list;
}

void MzCluster::set_networkid_list(const Vector<unsigned long> &ids) {
    static const char *sig = "void MzCluster::set_networkid_list(const Vector<long unsigned int>&)";
    SemaphoreHolder hold(networkid_lock, SemaphoreHolder::WRITE, sig, sig);
    networkid_list = ids;
}

void MzCluster::requestRemoteCMContact(MzMCluster *mc) {
    static const char *sig = "void MzCluster::requestRemoteCMContact(MzMCluster*)";
    RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(getMCluster(), sig);
    if (held) held->requestRemoteCMContact(mc);
}

void MzCluster::getActiveScaleAcrossClusters(ContextList<MzMCluster> &list,
                                             std::vector<string> *names) {
    static const char *sig =
        "void MzCluster::getActiveScaleAcrossClusters(ContextList<MzMCluster>&, "
        "std::vector<string, "
        "std::allocator<string> >*)";
    RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(getMCluster(), sig);
    if (held) held->getActiveScaleAcrossClusters(list, names);
}

namespace {

// The rule of the class's own stanza, else of the "default" stanza.
template <class Rule>
const Rule *rule_of(const std::map<std::string, std::unique_ptr<Rule>> &rules, const string &name) {
    // A stanza stored with a null rule is still found here, so the result is null and the
    // "default" stanza is not tried.
    auto it = rules.find(name.data());
    // The limits for every class are the cluster's own, never a stanza's.
    if (it == rules.end() && name.caseCompare(ALLCLASSES_NAME) != 0) it = rules.find("default");
    return it == rules.end() ? nullptr : it->second.get();
}

}  // namespace

const StartClassRule *MzCluster::getCMStartclass(const string &class_name) const {
    return rule_of(start_rules, class_name);
}

const PreemptClassRule *MzCluster::getPreemptclass(const string &class_name) const {
    return rule_of(preempt_rules, class_name);
}

void MzCluster::setCMStartclass(const string &class_name, std::unique_ptr<StartClassRule> rule) {
    // Setting a class again destroys its earlier rule, and any pointer getCMStartclass gave out
    // for it then dangles.
    start_rules[class_name.data()] = std::move(rule);
}

void MzCluster::setPreemptclass(const string &class_name, std::unique_ptr<PreemptClassRule> rule) {
    preempt_rules[class_name.data()] = std::move(rule);
}

void MzCluster::describe(FieldVisitor &v) {
    v.field(MZ_ClusterName, name);
    v.field(MZ_ClusterSchedulerName, scheduler_name);
    v.field(MZ_ClusterSchedulerType, scheduler_type);
    v.field(MZ_ClusterAdminList, admin_list);
    v.field(MZ_ClusterSecurityMechanism, security_mechanism);
    v.field(MZ_ClusterDceEnabled, dce_enabled);
    v.field(MZ_ClusterFairShareInterval, fair_share_interval);
    v.field(MZ_ClusterFairShareTotalShares, fair_share_total_shares);
    v.field(MZ_ClusterNegotiatorInterval, negotiator_interval);
    v.field(MZ_ClusterMachprio, machprio);
    v.field(MZ_ClusterSysprio, sysprio);
    v.field(MZ_ClusterCmList, cm_list);
    v.field(MZ_ClusterServingCm, serving_cm);
    v.field(MZ_ClusterDefaultPhysnet, default_physnet);
    v.field(MZ_ClusterMulticluster, multicluster);
    v.field(MZ_ClusterSaveLogs, save_logs);
}

// ------------------------------------------------------ consumable resources

MzResource *MzCluster::findResource(const string &n, MzResourceSet *machine, int mpl) {
    // A machine's resource hides the cluster's of the same name; the two are never added up. With
    // 2 free on the machine and 10 in the cluster, a need of 4 is not satisfied.
    MzResource *r = machine ? machine->getResource(n, mpl) : nullptr;
    return r ? r : resources.getResource(n, mpl);
}

void MzCluster::initializeResourceReqState(ResourceReqList &reqs, int mpl) {
    for (int i = 0; i < reqs.count(); i++) {
        reqs.at(i)->set_mpl_id(mpl);
        reqs.at(i)->initializeState();
    }
}

int MzCluster::resolveResources(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl) {
    return resolve(reqs, count, machine, mpl, false);
}

int MzCluster::resolveResourcesVirtual(ResourceReqList &reqs, int count, MzResourceSet *machine,
                                       int mpl) {
    return resolve(reqs, count, machine, mpl, true);
}

// Goes on after a failure so that every active requirement gets a state. An unknown name does not
// clear the result, and inactive requirements keep the state they had.
int MzCluster::resolve(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl,
                       bool in_spaces) {
    int ok = 1;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        if (!q->isActive(mpl)) continue;
        q->set_mpl_id(mpl);
        MzResource *r = findResource(q->name(), machine, mpl);
        if (r == nullptr) {
            q->set_state(MzResourceReq::REQ_UNKNOWN);
            continue;
        }
        // The product is taken in 128 bits because it can pass 64: an amount of 2^63 with count 2
        // would wrap to 0 and look satisfied. A negative count counts as 0.
        __int128 need = static_cast<__int128>(q->amount()) * (count < 0 ? 0 : count);
        const uint64_t free = in_spaces ? r->availableVirtual(mpl) : r->available(mpl);
        if (need <= static_cast<__int128>(free)) {
            q->set_state(MzResourceReq::REQ_SATISFIED);
        } else {
            q->set_state(MzResourceReq::REQ_NOT_SATISFIED);
            ok = 0;
        }
    }
    return ok;
}

// Charges without checking what is free, so the caller resolves first. The early return also keeps
// the division below from a zero count and the cast from a negative one.
void MzCluster::useResources(ResourceReqList &reqs, int count, MzResourceSet *machine, int mpl,
                             const string &id) {
    if (count <= 0) return;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        if (!q->isActive(mpl)) continue;
        MzResource *r = findResource(q->name(), machine, mpl);
        if (r == nullptr) continue;
        const uint64_t n = static_cast<uint64_t>(count);
        // Caps the product instead of letting it wrap. For count 2 the limit is 2^63 - 1, so an
        // amount of 2^63 is charged as UINT64_MAX.
        r->consume(q->amount() > UINT64_MAX / n ? UINT64_MAX : q->amount() * n, id);
    }
}

void MzCluster::releaseResources(const string &id, int type, MzResourceSet *machine) {
    // Both sets are searched because useResources may have charged some requirements to the
    // machine and others to the cluster.
    MzResourceSet *sets[2] = {machine, &resources};
    for (MzResourceSet *s : sets) {
        if (s == nullptr) continue;
        for (int i = 0; i < s->count(); i++)
            if (type == 0 || s->at(i)->_resource_type == type) s->at(i)->deleteUsage(id);
    }
}

int MzCluster::resolveHowManyResources(ResourceReqList &reqs, int mpl) {
    // Starting at INT_MAX keeps the final cast in range. Each requirement can only lower it: 10
    // free at 3 each gives 3, then 4 free at 2 each gives 2, and the answer is 2.
    uint64_t most = INT_MAX;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        // A zero amount sets no limit, and skipping it avoids a division by zero.
        if (!q->isActive(mpl) || q->amount() == 0) continue;
        MzResource *r = resources.getResource(q->name(), mpl);
        if (r == nullptr) continue;
        uint64_t n = r->available(mpl) / q->amount();
        if (n < most) most = n;
    }
    return static_cast<int>(most);
}
