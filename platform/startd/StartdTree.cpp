#include "startd/StartdTree.h"

#include "coremz/model/HierJobCmd.h"
#include "coremz/model/HierMasterPort.h"
#include "coremz/model/Job.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdServices.h"

void HierarchicalMessageInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string from = _peer ? _peer->name() : string();
    // A new communique has its first reference.
    RefHolder<HierarchicalCommunique> message = RefHolder<HierarchicalCommunique>::adopt(
        new HierarchicalCommunique(0, 0, 0), "HierarchicalMessageInboundTransaction");
    if (!message->route(s)) {
        dprintfx(D_ALWAYS, "HierarchicalMessage: the message from %s cannot be read.\n",
                 from.data());
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    string me = d ? d->machineName() : string();
    if (!message->isDestination(me)) {
        dprintfx(D_ALWAYS, "HierarchicalMessage: %s sent a message that is not for %s; refused.\n",
                 from.data(), me.data());
        answer(-1);
        return;
    }
    answer(1);
    int error = deliver(*message);
    if (error && d) {
        HierarchicalCommunique::Failures failed;
        failed.emplace_back(me, error);
        dprintfx(D_ALWAYS, "HierarchicalMessage: %s from %s not delivered (0x%x); reported back.\n",
                 message->data()->type_name(), from.data(), error);
        HierarchicalFailureOutboundTransaction *tx =
            new HierarchicalFailureOutboundTransaction(failed, message->data(), 4, 2);
        RefHolder<MachineQueue> q = d->scheddQueue(from);
        q->enQueue(tx, nullptr);
    }
}

int HierarchicalMessageInboundTransaction::deliver(HierarchicalCommunique &message) {
    Startd *d = Startd::theStartd;
    HierarchicalData *payload = message.data();
    string from = _peer ? _peer->name() : string();
    if (!d || !payload) return HierarchicalData::HIC_DELIVERY_FAILED;
    if (JobStartOrder *order = dynamic_cast<JobStartOrder *>(payload)) {
        Step *step = order->step();
        if (!step) {
            dprintfx(D_ALWAYS, "JobStartOrder: the job from %s lacks step %s.\n", from.data(),
                     order->stepId.data());
            return HierarchicalData::HIC_DELIVERY_FAILED;
        }
        // A step across clusters: the order to this cluster brings the maps
        // its central manager made of the job.
        if (order->hasJobMap || order->hasCredMap)
            dprintfx(D_ALWAYS,
                     "JobStartOrder: step %s carries this cluster's job map (%zu bytes) and "
                     "credential map (%zu bytes).\n",
                     order->stepId.data(), order->jobMap.size(), order->credMap.size());
        int rc = d->startStep(order->job(), order->stepId, step->dispatch_time, from);
        dprintfx(D_ALWAYS, "JobStartOrder: step %s from %s %s.\n", order->stepId.data(),
                 from.data(),
                 rc > 0    ? "started"
                 : rc == 0 ? "runs already"
                           : "not started");
        return rc < 0 ? HierarchicalData::HIC_DELIVERY_FAILED : 0;
    }
    if (HierJobCmd *cmd = dynamic_cast<HierJobCmd *>(payload)) {
        int rc = applyStepOrder(cmd->command, cmd->stepId, cmd->dispatchTime, _peer);
        dprintfx(D_FULLDEBUG, "HierJobCmd: command %d for step %s from %s answered %d.\n",
                 cmd->command, cmd->stepId.data(), from.data(), rc);
        if (rc > 0 || (cmd->command == STARTD_KILL_STEP && rc == 0)) return 0;
        bool noStep = cmd->command != STARTD_RM_FILES;
        return HierarchicalData::HIC_DELIVERY_FAILED |
               (noStep ? HierarchicalData::HIC_UNREACHABLE : 0);
    }
    if (HierMasterPort *port = dynamic_cast<HierMasterPort *>(payload))
        return relayMasterPort(port->stepId, port->port, port->masterHost, _peer)
                   ? 0
                   : HierarchicalData::HIC_DELIVERY_FAILED | HierarchicalData::HIC_UNREACHABLE;
    dprintfx(D_ALWAYS, "HierarchicalMessage: %s is not served here.\n", payload->type_name());
    return HierarchicalData::HIC_DELIVERY_FAILED;
}
