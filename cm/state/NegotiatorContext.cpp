/*
 * Looks up and builds the negotiator's user, group and class records, works out a step's
 * priorities from the configuration, and decides whether a daemon's report is accepted. The do_get
 * methods search a path first and build a record from its configuration stanza only on a miss,
 * then enqueue it so that later calls find it. They take no lock themselves, whereas
 * machineSnapshot locks the machine table while it copies.
 */
#include "cm/state/NegotiatorContext.h"

#include <sys/time.h>
#include <unistd.h>

#include <new>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/Expr.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

NegotiatorContext *NegotiatorContext::_the = nullptr;

// Each path gets the comparison that both its searches and its insertions go by, so the name
// passed to do_enqueue must be the one stored in the record.
NegotiatorContext::NegotiatorContext()
    : machine_number_lock(1, 0, 0),
      globalMachineGroup_lock(1, 0, 0),
      serverpath(machine_prio_compare),
      jobpath(job_id_compare),
      classpath(class_name_compare),
      userpath(user_name_compare),
      grouppath(group_name_compare),
      update_queues_lock(1, 0, 0),
      new_jobs_list_lock(1, 0, 0),
      job_keys(JOB_KEY_COUNT, 0),
      job_key_lock(1, 0, 0) {}

NegotiatorContext::~NegotiatorContext() = default;

// ------------------------------------------------------------ orders

int class_name_compare(const void *rec, const void *name) {
    // Compares a stored record with a bare name, so a lookup needs no temporary record. The order
    // of the two arguments matters: swapping them would reverse the sign and with it the order of
    // the path.
    return strcmpx(static_cast<const ClassRec *>(rec)->name, static_cast<const char *>(name));
}

int runclass_name_compare(const void *rec, const void *name) {
    // A run class may have no class attached; strcmpx then gets a null name and nothing is
    // dereferenced.
    ClassRec *c = static_cast<const RunClassRec *>(rec)->_class;
    return strcmpx(c ? c->name : nullptr, static_cast<const char *>(name));
}

int auxclass_name_compare(const void *rec, const void *name) {
    return strcmpx(static_cast<const AuxClassRec *>(rec)->className(),
                   static_cast<const char *>(name));
}

int user_name_compare(const void *rec, const void *name) {
    return strcmpx(static_cast<const UserRec *>(rec)->name, static_cast<const char *>(name));
}

int group_name_compare(const void *rec, const void *name) {
    return strcmpx(static_cast<const GroupRec *>(rec)->name, static_cast<const char *>(name));
}

// start_time is in whole seconds, so the fraction counts from the start of that second: a start at
// 100 and a clock at 102.25 give 2250000. This is wall-clock time, so setting the clock back can
// make the result shrink or go negative.
double NegotiatorContext::microsecondsSinceStart() const {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec - start_time) * 1000000.0 +
           static_cast<double>(now.tv_usec);
}

int NegotiatorContext::get_used_shares(const string &key, int &zb_shares) {
    // Set first, so that the caller reads 0 shares when there is no fair share table.
    zb_shares = 0;
    return fair_share_table ? fair_share_table->get_used_shares(key, zb_shares) : 0;
}

bool NegotiatorContext::fairShareOn() const { return FairShare::isOn.load(); }

// ------------------------------------------------------------ records

UserRec *NegotiatorContext::do_get_user(const char *name) {
    // A null name is treated as the empty one, for the path search and the stanza search alike.
    if (name == nullptr) name = "";
    UserRec *u = userpath.do_find(name);
    if (u != nullptr) return u;
    // The holder adopts the reference that came with the stanza and gives it back on each way out.
    // A missing configuration ends in the same null result as a missing stanza.
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        cm_config ? cm_config->find_stanza(name, STANZA_USER) : nullptr, "UserRec::UserRec(char*)");
    if (!s) {
        dprintfx(D_ALWAYS, "UserRec: User stanza is NULL.\n");
        return nullptr;
    }
    u = new (std::nothrow) UserRec(name, s.get());
    // Given back only now because the constructor above works from the stanza.
    s.release();
    if (u == nullptr) mzexcept("No storage for a user record.", "cm/Queues", 3082);
    userpath.do_enqueue(u, u->name);
    return u;
}

GroupRec *NegotiatorContext::do_get_group(const char *name) {
    if (name == nullptr) name = "";
    GroupRec *g = grouppath.do_find(name);
    if (g != nullptr) return g;
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        cm_config ? cm_config->find_stanza(name, STANZA_GROUP) : nullptr,
        "GroupRec::GroupRec(char*)");
    if (!s) {
        dprintfx(D_ALWAYS, "GroupRec: Group stanza is NULL.\n");
        return nullptr;
    }
    g = new (std::nothrow) GroupRec(name, s.get());
    s.release();
    if (g == nullptr) mzexcept("No storage for a group record.", "cm/Queues", 3107);
    grouppath.do_enqueue(g, g->name);
    return g;
}

ClassRec *NegotiatorContext::do_get_class(const char *name) {
    if (name == nullptr) name = "";
    ClassRec *c = classpath.do_find(name);
    if (c != nullptr) return c;
    // A record under construction is not in classpath until do_enqueue below. Without this check,
    // a request for the same name made during that time would start a second record.
    c = ClassRec::being_built(name);
    if (c != nullptr) return c;
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        cm_config ? cm_config->find_stanza(name, STANZA_CLASS) : nullptr,
        "ClassRec* cm::do_get_class(const char*)");
    if (!s) {
        dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
        return nullptr;
    }
    // The stanza served only to show that the class is configured; ClassRec is given just the
    // name.
    s.release();
    c = new (std::nothrow) ClassRec(name);
    if (c == nullptr) {
        string text("No storage for creation of ClassRec ");
        text += name;
        mzexcept(text.data(), "cm/cm", __LINE__);
    }
    classpath.do_enqueue(c, c->name);
    return c;
}

// Returns the machines with one reference each, which the caller must drop. The references are
// taken under the lock, so a machine that leaves the table afterwards stays valid for as long as
// the caller holds it.
std::vector<cmMachine *> NegotiatorContext::machineSnapshot() {
    std::vector<cmMachine *> out;
    PlainHold hold(machine_number_lock, PlainHold::WRITE);
    for (int i = 0; i < machine_table.size(); i++) {
        cmMachine *m = machine_table[i];
        if (m == nullptr) continue;
        m->get_ref("std::vector<cmMachine*> cm::machineSnapshot()");
        out.push_back(m);
    }
    hold.release();
    return out;
}

// ------------------------------------------------------------ step context

void build_step_context(cmStep *step) {
    // Fills in the three priorities and QDate. It can run without a negotiator or a configuration:
    // the priorities are then 0, and without a negotiator QDate is the plain queue date.
    if (step == nullptr) return;
    static const char *sig = "void build_step_context(cmStep*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    MzConfig *config = negotiator ? negotiator->cm_config : nullptr;
    // The priorities of the step's user, group and class stanzas (the
    // name's own, else the "default" one). A missing stanza leaves 0: the
    // step's records were refused already and the step is not queued.
    auto priority = [&](const char *name, int type, const char *what) {
        RefHolder<ConfigStanza> s =
            RefHolder<ConfigStanza>::adopt(config ? config->find_stanza(name, type) : nullptr, sig);
        if (!s) {
            // Logged only when there is a configuration to search; without one, each lookup would
            // report a missing stanza.
            if (config != nullptr)
                dprintfx(D_ALWAYS, "cmStep::build_step_context: %s stanza is NULL.\n", what);
            return 0;
        }
        return s->get_int("priority", 0);
    };
    Job *job = step->job();
    // A step without a job or a credential is looked up under the empty name.
    const char *user =
        job != nullptr && job->credential() != nullptr ? job->credential()->user_name.data() : "";
    step->user_sysprio = priority(user, STANZA_USER, "User");
    step->group_sysprio = priority(step->stepVars().group.data(), STANZA_GROUP, "Group");
    dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", step->id().data(), step->group_sysprio);
    step->class_sysprio = priority(step->stepVars().step_class.data(), STANZA_CLASS, "Class");
    // Seconds relative to the negotiator's start. With a start at 1000, a step queued at 1500 gets
    // 500, and one queued at 900, before the start, gets -100.
    step->QDate = step->_queue_date - static_cast<int>(negotiator ? negotiator->start_time : 0);
}

const char *NegotiatorContext::daemonReportRefusal(MzStream &stream, Machine *peer) {
    // The result is null when the report is accepted, otherwise a literal that states the reason
    // and must not be freed. Authentication comes first, since the uid tested next is considered
    // only on an authenticated connection.
    if (!stream.isAuthenticated()) return "the connection is not authenticated";
    if (stream.peerUid() != 0 && stream.peerUid() != static_cast<int>(geteuid()))
        return "the sender is neither root nor the daemons' user";
    // The machine object must be a cmMachine and its name must also be in the configuration;
    // having an object for the peer is not enough.
    if (peer == nullptr || dynamic_cast<cmMachine *>(peer) == nullptr ||
        !machineIsConfigured(peer->name()))
        return "the sending machine is not a machine of the cluster";
    return nullptr;
}
