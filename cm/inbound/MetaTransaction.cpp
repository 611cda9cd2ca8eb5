/*
 * Carries a list of scale-across messages from one cluster's negotiator to another's and applies
 * them on arrival. The outbound side encodes the list and then waits on the same stream for an
 * integer answer; the inbound side decodes the whole list, settles which cluster sent it, answers,
 * and then passes the messages to dispatch. Two kinds of state change there: the negotiator's
 * synchronisation record, under negotiator->_scale_across_lock, and one step's scale-across data,
 * under that step's own lock. The two locks are taken one after the other, not nested, and steps
 * are looked up while neither is held.
 */
#include "cm/inbound/MetaTransaction.h"

#include <cstring>
#include <string>

#include "cm/state/ScaleAcrossStepData.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/MzType.h"

namespace {

// An empty id stands for the dispatch cycle. Callers print the id straight after this text, hence
// the trailing space: "a.1.0" reads "step a.1.0", and an empty id adds nothing to "[dispatch
// cycle]".
const char *cycle_or_step(const string &id) {
    return id.length() == 0 ? "[dispatch cycle]" : "step ";
}

// The local cluster's multicluster object, or null when multicluster
// processing is off.
RefHolder<MzMCluster> local_mcluster(BackfillContext *negotiator, bool *main, bool *local,
                                     const char *sig) {
    // this_cluster() hands out a reference; adopt takes it over, so it is given back on whichever
    // path leaves the function.
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc;
    if (cl) mc = RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig);
    // Both out pointers are optional. Without a multicluster object both roles read false,
    // whatever the cluster's own flags say.
    if (main) *main = cl && mc && cl->isScaleAcrossMain();
    if (local) *local = cl && mc && cl->isScaleAcrossLocal();
    return mc;
}

// Callers multiply the result by 1000 before arming a timer, so a value of 60 is armed as 60000.
// The default serves when there is no configuration or no cluster.
int sync_timeout(BackfillContext *negotiator, const char *sig) {
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, sig);
    return cl ? cl->scale_across_timeout : MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
}

// The returned holder keeps the step alive after the path's read lock is gone. It is empty when
// the id is unknown, so callers test it before use. Unlike the helpers above, this one needs a
// non-null negotiator.
RefHolder<cmStep> find_step(BackfillContext *negotiator, const string &id, const char *sig) {
    string key = id;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
    RefHolder<cmStep> step =
        RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&key), sig);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    return step;
}

// The step's synchronisation ends: its timer is cancelled and its order
// states posted.
void cancel_step_sync(cmStep *step) {
    // One hold spans the cancel and the post, so no other holder of the lock sees the timer
    // stopped with the states not yet posted. The caller must not already hold this step's lock.
    MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
    ScaleAcrossStepData &sa = step->getScaleAcross();
    sa._timer.cancel();
    dprintfx(D_NEGOTIATE, "SA: Timer canceled for %s.\n", sa._order_states.name().data());
    sa._order_states.post(nullptr);
}

}  // namespace

// ---- MetaTransaction

MetaTransaction::MetaTransaction() : _meta_lock(1, 0, 0) {}

MetaTransaction::~MetaTransaction() { _meta_data_list.clearList(); }

// ---- sending

MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(MZ_CMD_META, MZ_SOCKET_STREAM) {
    // The retries are counted here (reInit); the base's limit stays out of
    // the way.
    setRetryLimit(1 << 20);
}

// The base destructor clears the list once more, by then empty. The cluster reference exists only
// if queueTo was given a cluster.
MetaOutboundTransaction::~MetaOutboundTransaction() {
    _meta_data_list.clearList();
    if (_cluster != nullptr) _cluster->rel_ref(__PRETTY_FUNCTION__);
}

// Returns 0 for a null cluster and leaves any earlier target as it was; otherwise the result is
// that of queueCM.
int MetaOutboundTransaction::queueTo(MzMCluster *cluster) {
    if (cluster == nullptr) return 0;
    // The new reference is taken before the old one is dropped: when the same cluster is queued to
    // twice, its count cannot touch zero in between.
    cluster->get_ref(__PRETTY_FUNCTION__);
    if (_cluster != nullptr) _cluster->rel_ref(__PRETTY_FUNCTION__);
    _cluster = cluster;
    return cluster->queueCM(this);
}

int MetaOutboundTransaction::queueMainCM() {
    // Every cluster of the table comes with a reference: the main's alone
    // is kept past the look-up.
    RefHolder<MzMCluster> main =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_scale_across_main(), __PRETTY_FUNCTION__);
    // queueTo takes a reference of its own, so the holder may drop the looked-up one on return.
    // With no main cluster in the table nothing is queued and the result is 0.
    return main ? queueTo(main.get()) : 0;
}

// Runs one attempt as a chain: send the list, close the record, read the answer. The first stage
// that fails leaves _result at 0 and skips the rest.
void MetaOutboundTransaction::do_command() {
    static const char *sig = "virtual void MetaOutboundTransaction::do_command()";
    MZ_READ_HOLD(hold, _meta_lock, "MetaOutboundTransaction");
    // Cleared for each attempt, so a -1 from an earlier try cannot pass for this one's answer. It
    // also stays 0 when the send fails before an answer is read, so 0 means acceptance only
    // together with a good _result.
    _ack = 0;
    _stream->encode();
    if (!(_result = _meta_data_list.encodeFastPath(*_stream))) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the MetaData ContextList\n", sig);
    } else if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", sig);
    } else {
        _stream->decode();
        // After the switch to decoding, skiprecord has to move to the peer's answer record before
        // route can read the integer from it.
        _result = _stream->skiprecord() && _stream->route(_ack) ? 1 : 0;
        if (!_result)
            dprintfx(D_FULLDEBUG, "%s: unable to receive ack for MetaData ContextList\n", sig);
    }
    int version = _stream->remoteVersion();
    // An old peer sends one further, empty record: past the end of the
    // acknowledgement's record, then past that one.
    if (_result && version <= 180 &&
        !(_result = _stream->skiprecord() && _stream->skipAnotherRecord() ? 1 : 0))
        dprintfx(D_FULLDEBUG, "%s: unable to send skiprecord\n", sig);
    // All the conditions must hold for a refusal to count. With _check_ack 0, an answer of -1
    // still leaves _result at 1, and the caller can learn of the refusal only from _ack.
    if (_result && version >= 181 && _check_ack && _ack == -1) {
        dprintfx(D_ALWAYS, "SA: Receiving cluster was unable to accept the transaction.\n");
        _result = 0;
    }
    if (!_result) {
        dprintfx(D_ALWAYS, "SA: Could not send the MetaOutboundTransaction\n");
        return;
    }
    // The list is walked only to log it, so the walk is skipped when those lines would not be
    // printed.
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        UiLink<MetaData> *cur = nullptr;
        while (MetaData *m = _meta_data_list._list.next(cur))
            dprintfx(D_FULLDEBUG, "SA: MetaOutboundTransaction: sent %s for %s%s\n", m->type_name(),
                     cycle_or_step(m->_step_id), m->_step_id.data());
    }
}

// Decides whether a failed send is tried again: 1 for yes, 0 for giving up. The argument is
// ignored in favour of _retry_count. With _max_retries at 3, calls one to three return 1; the
// fourth raises the count to 4 and returns 0.
int MetaOutboundTransaction::reInit(int) {
    static const char *sig = "virtual int MetaOutboundTransaction::reInit(int)";
    _retry_count++;
    if (_retry_count <= _max_retries) return 1;
    // Only the first host is named, and only for the log line; it is empty if no cluster was set
    // or the cluster lists no hosts.
    const char *host =
        _cluster != nullptr && _cluster->cm_hosts.size() > 0 ? _cluster->cm_hosts[0].data() : "";
    dprintfx(D_ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", sig, host);
    if (_cluster != nullptr && MzNetProcess::theMzNetProcess != nullptr)
        MzNetProcess::theMzNetProcess->startClusterDownThread(_cluster);
    return 0;
}

// ---- receiving

void MetaInboundTransaction::do_command() {
    static const char *sig = "virtual void MetaInboundTransaction::do_command()";
    _stream->decode();
    dprintfx(D_PERF, "@@@ MetaCmd\n");
    // A list that cannot be decoded ends the command with no answer at all. The answer -1 is kept
    // for lists that were read but whose sender is refused.
    if (!(_result = _meta_data_list.decodeFastPath(*_stream))) {
        dprintfx(D_FULLDEBUG, "%s: unable to receive the MetaData ContextList\n", sig);
        return;
    }
    BackfillContext *negotiator = BackfillContext::the();
    // An empty sender is the single mark of refusal: every refusing path below leaves it empty,
    // and both the answer and the decision to dispatch are taken from it.
    RefHolder<MzMCluster> sender;
    RefHolder<MzMCluster> mc = local_mcluster(negotiator, nullptr, nullptr, sig);
    if (!mc) {
        dprintfx(D_ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not "
                 "accept MetaTransactions.\n");
    } else {
        // The sender is the cluster the link proved, never a name the
        // connection or the payload offers.
        std::string proven = ClusterLink::peerCluster(*_stream);
        if (!proven.empty())
            sender = RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(proven.c_str()), sig);
        // A link that proves this cluster's own name is refused like an unknown one, since the
        // entry found is then the local one.
        if (!sender || sender->local) {
            dprintfx(D_ALWAYS,
                     "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine "
                     "%s\n",
                     proven.empty() ? "(no authenticated cluster link)" : proven.c_str());
            sender = RefHolder<MzMCluster>();
        }
    }
    _stream->encode();
    int ack = sender ? 0 : -1;
    // The answer goes out before any message is looked at, so 0 says nothing of how each one
    // fares: a main cluster that is sent an order answers 0 and then skips the order.
    if ((_result = _stream->route(ack))) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result)
        dprintfx(D_ALWAYS, "%s: unable to send the ack for the MetaInboundTransaction\n", sig);
    // Nothing is applied if the sender was refused or the answer could not be sent. A refusal
    // counts as a failed command even when the -1 itself went out well.
    if (!sender || !_result) {
        _result = 0;
        return;
    }
    // Mirrors the sender's test for version 180 or lower: a 180 peer reads one more record here, a
    // 181 peer does not. The two limits must change together, or the next read on the stream is
    // out of step. A failure here clears the result, but the messages are still applied.
    if (_stream->remoteVersion() < 181 && !(_stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: unable to send endofrecord\n", sig);
        _result = 0;
    }
    // A command from a cluster not flagged as up is taken as a sign of life, so the change to up
    // is started before its messages are applied.
    if (!sender->flagIsSet(MzMCluster::CLUSTER_UP) && MzNetProcess::theMzNetProcess != nullptr)
        MzNetProcess::theMzNetProcess->startClusterUpThread(sender.get());
    dispatch(negotiator, _meta_data_list, sender.get());
}

// Needs a non-null sender and leaves the list with its caller. Messages take effect in list order,
// so a synchronise order can open the way for a scheduling order later in the same list; a refused
// message is skipped without stopping the rest.
void MetaInboundTransaction::dispatch(BackfillContext *negotiator, ContextList<MetaData> &list,
                                      MzMCluster *sender) {
    static const char *sig = "static void MetaInboundTransaction::dispatch(...)";
    UiLink<MetaData> *cur = nullptr;
    while (MetaData *m = list._list.next(cur)) {
        string id = m->_step_id;
        const char *type = m->type_name();
        dprintfx(D_FULLDEBUG, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n",
                 type, cycle_or_step(id), id.data(), sender->name().data());
        bool main = false, local = false;
        // Only the two role flags are wanted here, so the returned holder is dropped at once. They
        // are read afresh for each message.
        local_mcluster(negotiator, &main, &local, sig);
        if (main && dynamic_cast<MetaOrder *>(m) != nullptr) {
            dprintfx(D_ALWAYS,
                     "SA: MetaInboundTransaction(): ERROR - MAIN does not accept "
                     "MetaOrders.\n");
            continue;
        }
        // The test for !main lets a cluster with both roles take responses while it refuses
        // orders. A cluster with neither role passes both checks.
        if (!main && local && dynamic_cast<MetaResponse *>(m) != nullptr) {
            dprintfx(D_ALWAYS,
                     "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept "
                     "MetaResponses.\n");
            continue;
        }
        auto not_found = [&] {
            dprintfx(D_FULLDEBUG, "SA: receive %s for non-existing step %s from %s\n", type,
                     id.data(), sender->name().data());
        };
        if (dynamic_cast<MetaResponseStepArrived *>(m) != nullptr) {
            RefHolder<cmStep> step = find_step(negotiator, id, sig);
            // A step without scale-across data is treated like one that does not exist.
            if (!step || step->_scale_across_step_data == nullptr) {
                not_found();
                continue;
            }
            {
                // The inner braces let go of the step's lock before a new cycle is requested.
                MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
                step->getScaleAcross()._arrival_states.post(sender);
            }
            // With a delay of 0 the arrival is recorded but no cycle is requested here.
            if (negotiator->Max_CM_cycle_delay > 0) negotiator->requestCycle();
        } else if (dynamic_cast<MetaOrderForScheduling *>(m) != nullptr ||
                   dynamic_cast<MetaResponseForScheduling *>(m) != nullptr) {
            // Exactly which cast succeeded is remembered in order: null means the message is a
            // response, and this decides further down whom the post is for.
            auto *order = dynamic_cast<MetaOrderForScheduling *>(m);
            MetaData *nested = order ? order->_meta_data
                                     : dynamic_cast<MetaResponseForScheduling *>(m)->_meta_data;
            bool accepted = false;
            {
                // The checks run from general to particular, and only the last else accepts. While
                // synchronised on "a.1.0", a request for "a.2.0" passes the first three and stops
                // at the comparison. The result leaves the block in accepted, so the lock is free
                // before the step is looked up.
                MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                if (id.length() == 0)
                    dprintfx(D_NEGOTIATE,
                             "%s: ERROR - receive ForScheduling request but no step id "
                             "received. Request ignored.\n",
                             sig);
                else if (!negotiator->sa_synchronized)
                    dprintfx(D_NEGOTIATE,
                             "%s: ERROR - receive ForScheduling request for step %s "
                             "but not synchronized. Request ignored.\n",
                             sig, id.data());
                else if (negotiator->sa_sync_step_id.length() == 0)
                    dprintfx(D_NEGOTIATE,
                             "%s: ERROR - receive ForScheduling request for step %s "
                             "but synchronized on [dispatch cycle]. Request ignored.\n",
                             sig, id.data());
                else if (strcmp(negotiator->sa_sync_step_id.data(), id.data()) != 0)
                    dprintfx(D_NEGOTIATE,
                             "%s: ERROR - receive ForScheduling request for step %s "
                             "but synchronized on different step %s. Request "
                             "ignored.\n",
                             sig, id.data(), negotiator->sa_sync_step_id.data());
                else
                    accepted = true;
            }
            if (!accepted) continue;
            RefHolder<cmStep> step = find_step(negotiator, id, sig);
            if (!step || step->_scale_across_step_data == nullptr) {
                not_found();
                continue;
            }
            MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
            ScaleAcrossStepData &sa = step->getScaleAcross();
            if (nested != nullptr) {
                nested->setCluster(sender);
                // The nested message gets a further reference before it is pushed, so it can
                // outlast the envelope that the received list holds.
                nested->get_ref(sig);
                sa.pushMetaData(nested);
            }
            // Posted after the push and under the same hold, so whoever finds the state posted
            // also finds the message. An envelope with nothing nested still posts.
            sa._order_states.post(order ? nullptr : sender);
        } else if (dynamic_cast<MetaOrderSynchronize *>(m) != nullptr) {
            bool synced;
            string prev_id;
            {
                // The record is copied out under the read lock, and the previous step id is kept
                // because the branches below overwrite it.
                MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                synced = negotiator->sa_synchronized;
                prev_id = negotiator->sa_sync_step_id;
            }
            // Synchronisation has to start with the dispatch cycle (empty id) and can then move to
            // a step. A step request that comes first is dropped with the record unchanged.
            if (id.length() > 0 && !synced) {
                dprintfx(D_NEGOTIATE,
                         "%s: ERROR - synchronization on step %s requested, but no "
                         "general synchonization established. Ignoring request.\n",
                         sig, id.data());
                continue;
            }
            RefHolder<cmStep> step;
            if (id.length() > 0) step = find_step(negotiator, id, sig);
            RefHolder<cmStep> prev;
            if (prev_id.length() > 0) prev = find_step(negotiator, prev_id, sig);
            int t = sync_timeout(negotiator, sig);
            if (id.length() == 0) {
                dprintfx(D_NEGOTIATE, "SA: synchronization requested on [dispatch cycle]\n");
                MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                // The flags and the timer change under one write hold, so readers of the record do
                // not see it synchronised with its timer still unarmed.
                negotiator->sa_sync_response_due = true;
                negotiator->sa_synchronized = true;
                negotiator->sa_sync_step_id = string();
                arm_scale_across_timer(
                    negotiator->scale_across_timer, negotiator->scale_across_event, t * 1000,
                    negotiator->_scale_across_cluster_states.name(), D_NEGOTIATE);
            } else if (!step || step->_scale_across_step_data == nullptr) {
                not_found();
            } else {
                dprintfx(D_NEGOTIATE, "SA: synchronization requested on step %s\n", id.data());
                {
                    MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                    negotiator->sa_sync_response_due = true;
                    negotiator->sa_synchronized = true;
                    negotiator->sa_sync_step_id = id;
                }
                // The braces above have already released the negotiator's lock, so the step's lock
                // is not taken inside it.
                MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
                ScaleAcrossStepData &sa = step->getScaleAcross();
                arm_scale_across_timer(sa._timer, sa._event, t * 1000, sa._order_states.name(),
                                       D_NEGOTIATE);
            }
            // A synchronisation on the step already served keeps its
            // timer, just armed again.
            if (prev && prev.get() != step.get() && prev->_scale_across_step_data != nullptr) {
                dprintfx(D_NEGOTIATE,
                         "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on "
                         "step %s\n",
                         prev_id.data(), id.data());
                cancel_step_sync(prev.get());
            }
            {
                MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                negotiator->_scale_across_cluster_states.post(nullptr);
            }
            if (id.length() == 0) {
                // Only a request for the dispatch cycle wakes the negotiator thread, and only
                // after the record is set, so the woken thread finds itself synchronised.
                negotiator->cycle_wanted = 1;
                negotiator->tapNegotiatorThread();
            }
        } else if (dynamic_cast<MetaOrderUnSynchronize *>(m) != nullptr) {
            // The step to release comes from the negotiator's record, not from the message. It
            // must be read before the record is cleared below, or its timer could no longer be
            // found.
            string prev_id;
            {
                MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                prev_id = negotiator->sa_sync_step_id;
            }
            RefHolder<cmStep> prev;
            if (prev_id.length() > 0) prev = find_step(negotiator, prev_id, sig);
            {
                MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
                negotiator->sa_sync_response_due = false;
                negotiator->sa_synchronized = false;
                negotiator->sa_sync_step_id = string();
            }
            if (!prev || prev->_scale_across_step_data == nullptr) {
                dprintfx(D_NEGOTIATE, "SA: unsynchronize the [dispatch cycle]\n");
            } else {
                dprintfx(D_NEGOTIATE, "SA: unsynchronize the step %s\n", prev_id.data());
                cancel_step_sync(prev.get());
            }
            MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
            // The cycle's timer is cancelled even when a step was being served, because moving the
            // synchronisation to a step leaves that timer armed.
            negotiator->scale_across_timer.cancel();
            dprintfx(D_NEGOTIATE, "SA: Timer canceled for %s.\n",
                     negotiator->_scale_across_cluster_states.name().data());
            negotiator->_scale_across_cluster_states.post(nullptr);
        } else if (dynamic_cast<MetaResponseSynchronize *>(m) != nullptr) {
            MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
            // Marks this one cluster as having answered; the orders above post with no cluster
            // instead.
            negotiator->_scale_across_cluster_states.post(sender);
        } else {
            dprintfx(D_FULLDEBUG, "SA: receive unkown MetaInboundTransaction\n");
        }
    }
}
