#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/InboundScheddTransAction.h"

#include "cm/inbound/CmRequest.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NewJobArrivals.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/debug.h"

#include <vector>

InboundScheddTransAction::~InboundScheddTransAction() {
    if (NegotiatorContext::the()) NegotiatorContext::the()->tapNegotiatorThread();
    for (int i = 0; i < jobs.size(); i++) jobs[i]->rel_ref("InboundScheddTransAction::jobs");
    jobs.clear();
}

int InboundScheddTransAction::commandFilter() {
    // The reports of a scale-across step come, on a local cluster, from
    // the main cluster's schedd: over the link to this negotiator's port
    // for other clusters, which proves the main cluster, or with a daemon's
    // MUNGE credential from one of the main's schedd hosts. Whose step it
    // is, is checked with the report.
    int code = command();
    if (code >= MZ_CMD_REMOTE_JOB_REJECTED && code <= MZ_CMD_REMOTE_STARTING_JOB) {
        int from_main = fromMainSchedd(*this, _refusal);
        if (from_main >= 0) return from_main;
    }
    return cm_report_filter(*this, _refusal);
}

int InboundScheddTransAction::fromMainSchedd(TransAction &tx, string &refusal) {
    MzStream *s = tx.stream();
    if (s == nullptr || NegotiatorContext::the() == nullptr) return -1;
    std::string proven = ClusterLink::peerCluster(*s);
    if (!proven.empty()) {
        if (fromScaleAcrossMain(proven)) return 0;
        refusal = ("the link is from cluster " + proven +
                   ", which is not the main cluster of this scale-across local")
                      .c_str();
        return 1;
    }
    if (PeerIdentity::isScaleAcrossMainSchedd(*s, NegotiatorContext::the()->cm_config)) return 0;
    return -1;
}

bool InboundScheddTransAction::fromScaleAcrossMain(const std::string &cluster) {
    static const char *sig = "InboundScheddTransAction::fromScaleAcrossMain";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    RefHolder<MzCluster> here = RefHolder<MzCluster>::adopt(
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, sig);
    if (!here || !here->isScaleAcrossLocal()) return false;
    RefHolder<MzMCluster> main =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_scale_across_main(), sig);
    return main && cluster == main->name().data();
}

Machine *InboundScheddTransAction::mainScheddMachine(const string &host) {
    static const char *sig = "InboundScheddTransAction::mainScheddMachine";
    if (host.empty()) return nullptr;
    if (Machine *m = Machine::get_machine(host.data())) return m;
    MzMCluster *main = MzMCluster::find_scale_across_main();
    bool known = main != nullptr && main->isScheddHost(host.data());
    if (main) main->rel_ref(sig);
    if (!known) {
        dprintfx(D_ALWAYS,
                 "%s is not a schedd of the main cluster of scale-across scheduling (its "
                 "cluster stanza's inbound_hosts and outbound_hosts).\n",
                 host.data());
        return nullptr;
    }
    // Made once: the step's start orders, the job maps and the requests
    // for its jobs go to it. No limit of this cluster's stanzas applies to
    // another cluster's schedd (how many of its steps it schedules is the
    // main's to keep).
    cmMachine *made = new cmMachine(host);
    made->max_jobs_scheduled = -1;
    if (Machine::add_machine(made) == 0) delete made;
    return Machine::get_machine(host.data());
}

int InboundScheddTransAction::validateFailure() { return cm_report_refused(*this, _refusal); }

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr)
        mzexcept("InboundScheddTransAction created with mzmachine NULL.", "NegotiatorCmd", 1144);
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    if (m == nullptr || m->fenced) return;
    int code = command();
    // The remote forms concern the main cluster of a scale-across job; with
    // no multicluster configuration there is nothing to mark.
    if (code >= MZ_CMD_REMOTE_JOB_REJECTED && code <= MZ_CMD_REMOTE_STARTING_JOB) return;
    m->schedd_up();
}

bool InboundScheddTransAction::fromStepSchedd(const cmStep *step) const {
    return step != nullptr && _peer != nullptr && step->_schedd_machine != nullptr &&
           static_cast<const Machine *>(step->_schedd_machine) == _peer;
}

namespace {

const char *const RECEIVE_SIG = "InboundScheddTransAction::receive_steps";

// Binds the steps of a recurring job to the occurrence of the reservation
// its first step names; gives the occurrence id (-1 when the reservation is
// not known).
int bind_occurrence(NegotiatorContext *negotiator, cmJob *job) {
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    string wanted = first ? first->reservation_id.str() : string();
    // A step bound before names an occurrence ("<series>.<n>"): the series
    // it belongs to is looked up.
    const string series = cut_occurrence_id(wanted);
    int occurrence = -1;
    string bound;
    RefHolder<Reservation> r;
    {
        SemaphoreHolder tree(negotiator->global_reservation_path.lock, SemaphoreHolder::READ,
                             "global_reservation_path.lock", RECEIVE_SIG);
        BT_Path::List list(0, 5);
        r = RefHolder<Reservation>::adopt(
            negotiator->global_reservation_path.do_find(list, &series), RECEIVE_SIG);
    }
    if (!r) {
        dprintfx(D_FULLDEBUG, "receive_steps: Can not find Reservation: %s for job %s \n",
                 wanted.data(), job->id().data());
    } else {
        Reservation *o = r->firstOccurrence() ? r->firstOccurrence() : r.get();
        bound = o->id;
        occurrence = o->occurrence_id;
        if (o->state != Reservation::WAITING) {
            occurrence = o->occurrence_id + 1;
            bound = r->id;
            bound += ".";
            bound += occurrence;
        }
        r.release();
    }
    cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        s->reservation_id = bound;
        s->requested_reservation_id = string();
    }
    return occurrence;
}

}  // namespace

int InboundScheddTransAction::receive_steps(bool recurring) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || _stream == nullptr) {
        _result = 0;
        return 0;
    }
    Vector<cmJob *> list(0, 5);
    std::vector<cmJob *> sent;
    _result = negotiator->receive_steps(
        *_stream, &list, recurring ? MZ_CMD_RECURRING_JOB_ARRIVED : MZ_CMD_JOB_NEW, &sent);
    if (_result != 1) {
        // Nothing is answered and the connection is closed.
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: %s (%d) from %s (user %s) refused: the jobs cannot be read: %s.\n",
                 dprintf_command(), recurring ? "RecurringJobArrived" : "JobNew", command(),
                 _peer ? _peer->name().data() : "an unknown machine", _stream->userName().data(),
                 route_failure_reason());
        _result = 0;
        for (int i = 0; i < list.size(); i++) list[i]->rel_ref(RECEIVE_SIG);
        return _result;
    }

    cmMachine *peer = dynamic_cast<cmMachine *>(_peer);
    bool up = false;
    if (peer != nullptr) {
        SemaphoreHolder machine(peer->machine_lock, SemaphoreHolder::WRITE, "cm_machine",
                                RECEIVE_SIG);
        up = negotiator->scheddUpForIntake(peer);
    }

    // The jobs this transaction received, for what follows the answer.
    for (cmJob *j : sent)
        if (j != nullptr) {
            j->get_ref("InboundScheddTransAction::jobs");
            jobs.insert(j);
        }

    _stream->encode();
    if (recurring) {
        // The schedd reads one occurrence number before the acknowledgement:
        // the one chosen for the last job of the batch (-1 when its
        // reservation is not known or the job was refused). Every job's
        // steps are bound. A schedd marked down gets -1 too, so that it
        // never takes the acknowledgement for the number.
        int oid = -1;
        if (up)
            for (cmJob *j : sent) oid = j != nullptr ? bind_occurrence(negotiator, j) : -1;
        if (!_stream->route(oid))
            dprintfx(D_FULLDEBUG, "receive_steps: Get error occurrence_id.\n");
    }

    if (up) {
        for (int i = 0; i < list.size(); i++) {
            SemaphoreHolder arrived(negotiator->new_jobs_list_lock, SemaphoreHolder::WRITE,
                                    "new_jobs_list", RECEIVE_SIG);
            negotiator->new_jobs_list.insert(list[i]);
            new_job_arrivals.fetch_add(1, std::memory_order_acq_rel);
        }
        if (negotiator->schedulerType() == Scheduler::API) {
            // Taking steps in holds several records at once (a new step
            // moves its neighbours in its user's queue under its own
            // lock), so it runs with the process-wide control, as the
            // dispatching cycle takes a batch in; the control is taken
            // before "Update Queues" and given up before the answer.
            ControlHold control;
            SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE,
                                   "Update Queues", RECEIVE_SIG);
            // The batch is taken out of the list under its lock and taken
            // in after it is given up ("new_jobs_list" guards the list alone).
            Vector<cmJob *> batch(0, 5);
            {
                SemaphoreHolder arrived(negotiator->new_jobs_list_lock, SemaphoreHolder::WRITE,
                                        "new_jobs_list", RECEIVE_SIG);
                for (int i = 0; i < negotiator->new_jobs_list.size(); i++)
                    batch.insert(negotiator->new_jobs_list[i]);
                negotiator->new_jobs_list.clear();
            }
            negotiator->process_received_steps(&batch);
            for (int i = 0; i < batch.size(); i++)
                if (batch[i] != nullptr) batch[i]->rel_ref(RECEIVE_SIG);
        }
    }

    int ack = 1;
    if (_stream->route(ack))
        _result = _stream->endofrecord(TRUE) ? 1 : 0;
    else
        _result = 0;

    if (!up) {
        for (int i = 0; i < list.size(); i++) {
            dprintfx(D_FULLDEBUG, "receive_steps:Deleting cm job %s because schedd is down\n",
                     list[i]->id().data());
            list[i]->rel_ref(RECEIVE_SIG);
        }
    }
    return _result;
}

void JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", _peer ? _peer->name().data() : "");
    if (receive_steps(false) == 1) send_job_maps();
}
void RecurringJobArrivedCommand::do_command() {
    const char *peer = _peer ? _peer->name().data() : "";
    dprintfx(D_PERF, "@@@ RecurringJobArrived machine %s\n", peer);
    dprintfx(D_FULLDEBUG, "Got RecurringJobArrivedInboundTransaction command from %s\n", peer);
    receive_steps(true);
}
