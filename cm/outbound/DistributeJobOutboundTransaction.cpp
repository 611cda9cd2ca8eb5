/*
 * Sends a job id and a list of cluster names to a schedd, then acts on the reply. An ack of 0 ends
 * the exchange; on another value do_command goes from the job to its first step and marks the
 * listed clusters there. The job has to stay alive for this, hence the reference taken in the
 * constructor and given back in the destructor. reInit counts the attempts itself.
 */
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
    // The names are copied, so the order does not depend on the caller's vector after
    // construction.
    for (int i = 0; i < clusters.size(); i++) _clusters.insert(clusters[i]);
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() {
    _clusters.clear();
    if (_job) _job->rel_ref("DistributeJobOutboundTransaction");
}

void DistributeJobOutboundTransaction::do_command() {
    static const char *sig = "virtual void DistributeJobOutboundTransaction::do_command()";
    _stream->encode();
    // Until a reply is read ack() gives 0, the same value as an acceptance, so _result has to be
    // read with it.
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
    // _result stays nonzero for a refusal too: that case is handled by the marking below, not as a
    // failed send.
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
    // One write hold covers the whole loop, so another user of this lock cannot see only some of
    // the clusters marked.
    SemaphoreHolder hold(step->scaleAcrossLock(), SemaphoreHolder::WRITE, "_scale_across_lock",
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
    // The argument is ignored and the member counts instead: with the limit of 3, counts 1 to 3
    // return 1, and count 4 logs and returns 0.
    _retry_count++;
    if (_retry_count <= _retry_limit) return 1;
    cmMachine *m = ScheddOrderRetry::destination(this);
    dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n", sig,
             _job ? _job->id().data() : "", m ? m->name().data() : "");
    return 0;
}
