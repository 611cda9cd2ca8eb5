// The virtual addresses of a parallel step checkpointed through the
// Quiescor product, on the schedd's step: the step's nodes, tasks, task
// instances and adapter usages are seen as a QdStepVipFile step (the walk
// the file's records follow), the servers' answers and the file's
// addresses are put back on them.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/net/HarvaneVipClient.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/QdStepVipFile.h"

namespace {

// The step as the walk sees it, and where each of its task instances and
// adapters lies in the step, so that the addresses given go back there.
struct VipView {
    ckptvip::Step step;
    std::vector<TaskInstance *> instances;
    std::vector<std::vector<MzAdapterUsage *>> usages;
};

MzConfig *config() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
}

// The step's network 0: its own physical network, else the cluster's
// default one.
std::string own_network(QdStep &st) {
    std::string net = st.physnet.str().data();
    if (!net.empty()) return net;
    MzConfig *c = config();
    MzCluster *local = c ? c->this_cluster() : nullptr;
    return local ? std::string(local->default_physnet.data()) : std::string();
}

// Builds the view; false with why when an adapter with an interface of its
// own names no physical network. withMasters (the release): master tasks
// too, and such an adapter is logged and left out.
bool view_of(QdStep &st, bool withMasters, VipView &out, std::string &why, const char *op) {
    out.step.id = st.id().data();
    out.step.network = own_network(st);
    out.step.tarn_address = st.virtual_address.str().data();
    out.step.netmask = st.virtual_netmask.str().data();
    UiLink<Node> *nc = nullptr;
    for (Node *n = st.nodes._list.next(nc); n; n = st.nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (t->parallel_type == Task::MASTER && !withMasters) continue;
            UiLink<TaskInstance> *ic = nullptr;
            for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                ckptvip::TaskInstance v;
                v.machine = ti->machine_name.data();
                v.task_id = ti->task_id;
                v.zpx_address = ti->virtual_address.data();
                std::vector<MzAdapterUsage *> usages;
                UiLink<MzAdapterUsage> *uc = nullptr;
                for (MzAdapterUsage *u = ti->adapter_usages._list.next(uc); u;
                     u = ti->adapter_usages._list.next(uc)) {
                    ckptvip::Adapter a;
                    if (u->hasOwnInterface()) {
                        a.network = u->evaluateAdapterPhysnet().data();
                        dprintfx(D_CKPT,
                                 "CKPT: %s: %s: %s: address is \"%s\", netmask is \"%s\", "
                                 "physnet is \"%s\".\n",
                                 op, out.step.id.c_str(), u->adapter_name.data(),
                                 u->interface_address.data(), u->interface_netmask.data(),
                                 a.network.c_str());
                        if (a.network.empty()) {
                            why = std::string(op) + ": " + out.step.id +
                                  ": Cannot determine physnet for task " +
                                  std::to_string(ti->task_id) + ".";
                            if (!withMasters) return false;
                            // Given back: logged, and the adapter's address
                            // left alone (its server is not known).
                            dprintfx(D_ALWAYS, "%s\n", why.c_str());
                            continue;
                        }
                        // The step's own network needs no second name.
                        if (a.network == out.step.network) a.network.clear();
                    }
                    a.address = u->virtual_interface_address.data();
                    v.adapters.push_back(a);
                    usages.push_back(u);
                }
                out.step.instances.push_back(v);
                out.instances.push_back(ti);
                out.usages.push_back(usages);
            }
        }
    }
    return true;
}

// The addresses of the view put on the step.
void put_back(QdStep &st, const VipView &v) {
    st.virtual_address = string(v.step.tarn_address.c_str());
    st.virtual_netmask = string(v.step.netmask.c_str());
    for (size_t i = 0; i < v.instances.size(); i++) {
        const ckptvip::TaskInstance &t = v.step.instances[i];
        v.instances[i]->virtual_address = string(t.zpx_address.c_str());
        for (size_t k = 0; k < t.adapters.size(); k++)
            v.usages[i][k]->virtual_interface_address = string(t.adapters[k].address.c_str());
    }
}

// The account of a user name: -1 and -1 when there is none.
void account_of(const string &owner, uid_t &uid, gid_t &gid) {
    uid = uid_t(-1);
    gid = gid_t(-1);
    if (owner.length() == 0) return;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(owner.data(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        uid = found->pw_uid;
        gid = found->pw_gid;
    }
}

}  // namespace

bool QdStep::usesQuiescorVirtualAddresses() {
    const StepVars &v = stepVars();
    return job_type == 1 && (v.flags & StepVars::FLAG_QUIESCOR_CKPT) &&
           !(v.flags & StepVars::FLAG_MPICH);
}

string QdStep::ckptDirectory() {
    const StepVars &v = stepVars();
    const string &file = v.ckpt_file;
    if (file.length() > 0 && file.data()[0] == '/') return file;
    string dir = v.ckpt_dir;
    dir += "/";
    dir += file;
    return dir;
}

string QdStep::ownerName() const {
    Job *j = job();
    return j && j->credential() ? j->credential()->user_name : string();
}

int QdStep::addQuiescorVirtualInfo(string &text, string &why) {
    static const char *op = "addQuiescorVirtualInfo";
    text = string();
    const StepVars &v = stepVars();
    if (v.checkpoint == StepVars::CHECKPOINT_NO || (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) ||
        !usesQuiescorVirtualAddresses())
        return 0;
    std::string reason;
    VipView view;
    if (!view_of(*this, false, view, reason, op)) {
        why = reason.c_str();
        return -1;
    }
    std::vector<std::string> nets = view.step.networks();
    std::string names;
    for (const std::string &n : nets) names += " " + n;
    dprintfx(D_CKPT, "CKPT: %s: %s: %d networks:%s\n", op, view.step.id.c_str(), int(nets.size()),
             names.c_str());
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", op, view.step.id.c_str(),
             int(view.step.machines().size()));
    if (view.step.instances.empty() || view.step.network.empty()) {
        why = string::format("%s: %s: Cannot determine physical network of the step.", op,
                             view.step.id.c_str());
        return -1;
    }
    ckptvip::Taken taken;
    if (ckptvip::take(config(), view.step, taken, reason) != 0 ||
        !ckptvip::assign(view.step, taken, reason)) {
        dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", op,
                 view.step.id.c_str(), -1);
        // What was taken goes back (take gives back its own on a failure).
        for (auto &t : taken) {
            std::unique_ptr<HarvaneVipClient> c =
                HarvaneVipClient::findVipserver(config(), t.first);
            std::string ignored;
            if (c) c->release(t.second, ignored);
        }
        why = reason.c_str();
        return -1;
    }
    put_back(*this, view);
    _vip_released = false;
    text = string(ckptvip::render(view.step).c_str());
    return 0;
}

int QdStep::writeVipFile(const string &text, const string &ckptDir, const string &owner,
                         string &why) {
    if (text.length() == 0 || ckptDir.length() == 0) {
        why = "CKPT: writeVipFile: received an empty file name.";
        dprintfx(D_ALWAYS, "%s\n", why.data());
        return -1;
    }
    uid_t uid;
    gid_t gid;
    account_of(owner, uid, gid);
    std::string reason;
    std::string path = std::string(ckptDir.data()) + "/.ckpt_vip.dat";
    int rc = ckptvip::writeAsOwner(path, text.data(), uid, gid, reason);
    if (rc != 0) {
        why = reason.c_str();
        dprintfx(D_ALWAYS, "%s\n", why.data());
    }
    return rc;
}

int QdStep::addQuiescorVirtualRestartInfo(string &why) {
    static const char *op = "addQuiescorVirtualRestartInfo";
    std::string reason;
    VipView view;
    if (!view_of(*this, false, view, reason, op)) {
        why = reason.c_str();
        return -1;
    }
    string dir = ckptDirectory();
    std::string path = std::string(dir.data()) + "/.ckpt_vip.dat";
    uid_t uid;
    gid_t gid;
    account_of(ownerName(), uid, gid);
    std::string text;
    if (ckptvip::readAsOwner(path, uid, gid, text, reason) != 0) {
        why = string::format("%s: %s: Unable to open file %s for reading.", op,
                             view.step.id.c_str(), path.c_str());
        return -1;
    }
    ckptvip::Taken found;
    if (!ckptvip::parse(text, path, view.step, found, reason)) {
        why = reason.c_str();
        return -1;
    }
    MzConfig *c = config();
    if (!c || c->param_int("QUIESCOR_VIPSERVER_PORT", 0, 0, 65535) <= 0) {
        why = string::format(
            "%s: ERROR: The configuration keyword QUIESCOR_VIPSERVER_PORT must be used to specify "
            "a the port number used by the Quiescor vipserver program.",
            op);
        return -1;
    }
    if (ckptvip::reuse(c, view.step, found, reason) != 0) {
        why = reason.c_str();
        return -1;
    }
    put_back(*this, view);
    _vip_released = false;
    return 0;
}

void QdStep::releaseVirtualAddresses() {
    if (_vip_released || !usesQuiescorVirtualAddresses()) return;
    VipView view;
    std::string reason;
    // Master tasks included: every address the step names goes back.
    view_of(*this, true, view, reason, "releaseVirtualAddresses");
    if (view.step.network.empty()) return;
    ckptvip::release(config(), view.step);
    _vip_released = true;
}
