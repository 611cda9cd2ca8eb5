#include "cm/outbound/DistributeJobOutboundTransaction.h"

#include "cm/state/ScaleAcrossStepData.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob *job,
                                                                   const Vector<string> &clusters)
    : OutboundTransAction(MZ_CMD_DISTRIBUTE_JOB, MZ_SOCKET_STREAM), _job(job), _clusters(0, 5) {
    setRetryLimit(RETRY_LIMIT);
    if (_job) _job->get_ref("DistributeJobOutboundTransaction");
    for (int i = 0; i < clusters.size(); i++) _clusters.insert(clusters[i]);
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() {
    _clusters.clear();
    if (_job) _job->rel_ref("DistributeJobOutboundTransaction");
}

void DistributeJobOutboundTransaction::do_command() {
    static const char *sig = "virtual void DistributeJobOutboundTransaction::do_command()";
    _stream->encode();
    _ack = 0;
    string id = _job ? _job->id() : string();
    if (!(_result = _result && _stream->route(id))) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't send job id\n", sig);
        return;
    }
    Element *names = Element::allocate_array(MZ_StringElement, &_clusters);
    _result = names != nullptr && Element::route_encode(*_stream, names);
    if (names) names->deallocate();
    if (!_result) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't send cluster list\n", sig);
        return;
    }
    if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0) ||
        !(_result = ScheddOrderRetry::readAck(_stream, _ack))) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive ack\n", sig);
        return;
    }
    if (_ack == 0) return;
    dprintfx(D_FULLDEBUG, "SA: %s:get ack=%d\n", sig, _ack);
    UiLink<Step> *cursor = nullptr;
    cmStep *step = _job ? dynamic_cast<cmStep *>(_job->getFirstStep(cursor)) : nullptr;
    if (step == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: %s failed\n", sig);
        return;
    }
    if (step->_scale_across_step_data == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: %s: step %s has no scale-across data\n", sig, step->id().data());
        return;
    }
    SemaphoreHolder hold(step->_scale_across_lock, SemaphoreHolder::WRITE, "_scale_across_lock",
                         sig);
    for (int i = 0; i < _clusters.size(); i++) {
        RefHolder<MzMCluster> c =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(_clusters[i].data()), sig);
        step->getScaleAcross()._arrival_states.postRetry(c.get());
    }
}

int DistributeJobOutboundTransaction::reInit(int) {
    static const char *sig =
        "virtual OutboundTransAction::_reinit_rc DistributeJobOutboundTransaction::reInit(int)";
    _retry_count++;
    if (_retry_count <= _retry_limit) return 1;
    cmMachine *m = ScheddOrderRetry::destination(this);
    dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n", sig,
             _job ? _job->id().data() : "", m ? m->name().data() : "");
    return 0;
}

void DistributeFailInboundTransaction::do_command() {
    static const char *sig = "virtual void DistributeFailInboundTransaction::do_command()";
    _stream->decode();
    string step_id, cluster_name;
    int reason = 0;
    if (!(_result = _stream->route(step_id))) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive step id\n", sig);
        return;
    }
    dprintfx(D_PERF, "@@@ DistributeFailCmd stepid %s\n", step_id.data());
    if (!(_result = _stream->route(reason))) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive failed reason\n", sig);
        return;
    }
    if (!(_result = _stream->route(cluster_name))) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster name\n", sig);
        return;
    }
    _stream->encode();
    int ack = 1;
    if ((_result = _stream->route(ack))) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "SA: %s:receive step %s from cluster %s\n", sig, step_id.data(),
             cluster_name.data());

    NegotiatorContext *negotiator = NegotiatorContext::the();
    RefHolder<MzMCluster> mc;
    bool scale_across = false;
    {
        RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
            negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
            sig);
        if (cl) mc = RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig);
        scale_across = cl && (cl->isScaleAcrossMain() || cl->isScaleAcrossLocal());
    }
    if (!mc || !scale_across) {
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not "
                 "accept DistributeFailInboundTransaction.\n");
        return;
    }
    RefHolder<MzMCluster> remote =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster_name.data()), sig);
    if (!remote || remote.get() == mc.get()) {
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with "
                 "cluster name %s\n",
                 cluster_name.data());
        return;
    }
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
    RefHolder<cmStep> step =
        RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&step_id), sig);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    if (!step) {
        dprintfx(D_FULLDEBUG,
                 "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 step_id.data(), remote->name().data());
    } else if (step->_scale_across_step_data != nullptr) {
        SemaphoreHolder hold(step->_scale_across_lock, SemaphoreHolder::WRITE, "_scale_across_lock",
                             sig);
        if (reason == 1)
            step->getScaleAcross()._arrival_states.postRetry(remote.get());
        else
            step->getScaleAcross()._arrival_states.postFailure(remote.get());
    }
}
