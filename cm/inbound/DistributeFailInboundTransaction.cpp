/*
 * Reads three values, acknowledges them and only then works out whether the report can be used, so
 * the sender's answer says nothing about the outcome. The checks go from the outside in: this
 * cluster's role, the remote cluster, then the step. References sit in RefHolder objects, so each
 * return gives back what was taken so far, and the step's cluster states are changed only under
 * its scale-across write lock.
 */
#include "cm/inbound/DistributeFailInboundTransaction.h"

#include "cm/state/NegotiatorContext.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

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
    // A failed send is kept in _result but does not stop the report from being applied below.
    if ((_result = _stream->route(ack))) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "SA: %s:receive step %s from cluster %s\n", sig, step_id.data(),
             cluster_name.data());

    NegotiatorContext *negotiator = NegotiatorContext::the();
    RefHolder<MzMCluster> mc;
    bool scale_across = false;
    {
        // The block drops the cluster reference once both facts are taken; mc holds a reference of
        // its own and outlives it.
        RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
            negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
            sig);
        if (cl) mc = RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig);
        scale_across = cl && (cl->isScaleAcrossMain() || cl->isScaleAcrossLocal());
    }
    // A set mc also proves that negotiator is not null, since cl is reached only through it. The
    // step lookup below relies on this and does not test again.
    if (!mc || !scale_across) {
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not "
                 "accept DistributeFailInboundTransaction.\n");
        return;
    }
    RefHolder<MzMCluster> remote =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster_name.data()), sig);
    // A report naming this cluster itself is turned down like an unknown name.
    if (!remote || remote.get() == mc.get()) {
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with "
                 "cluster name %s\n",
                 cluster_name.data());
        return;
    }
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
    // The path's lock is no longer held once the step is returned, so the holder's reference is
    // what keeps the step usable from here on.
    RefHolder<cmStep> step =
        RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&step_id), sig);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    if (!step) {
        dprintfx(D_FULLDEBUG,
                 "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 step_id.data(), remote->name().data());
    } else if (step->_scale_across_step_data != nullptr) {
        SemaphoreHolder hold(step->scaleAcrossLock(), SemaphoreHolder::WRITE, "_scale_across_lock",
                             sig);
        if (reason == 1)
            step->getScaleAcross()._arrival_states.postRetry(remote.get());
        else
            step->getScaleAcross()._arrival_states.postFailure(remote.get());
    }
}
