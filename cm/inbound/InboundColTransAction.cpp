#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/InboundColTransAction.h"
#include "cm/inbound/InboundScheddTransAction.h"

#include <cstdlib>
#include <ctime>

#include "cm/reservations/ReservationContext.h"
#include "coremz/model/FairShare.h"
#include "cm/state/cmMachine.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

int InboundColTransAction::commandFilter() {
    // A remote schedd reset comes to a scale-across local from the main
    // cluster's schedd, over the main's link or with a daemon's credential
    // from one of its schedd hosts.
    if (command() == MZ_CMD_REMOTE_SCHEDD_RESET) {
        int from_main = InboundScheddTransAction::fromMainSchedd(*this, _refusal);
        if (from_main >= 0) return from_main;
    }
    return cm_report_filter(*this, _refusal);
}

int InboundColTransAction::validateFailure() { return cm_report_refused(*this, _refusal); }

void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr)
        mzexcept("InboundColTransAction created with mzmachine NULL.", "CollectorCmd", 69);
    // A remote schedd reset does not mark the machine reported: it tells
    // that the main cluster of the scale-across set is there, which is
    // marked up (on a thread of its own) when it is not yet.
    if (command() == MZ_CMD_REMOTE_SCHEDD_RESET) {
        static const char *sig = "virtual void InboundColTransAction::log_trans_start()";
        RefHolder<MzMCluster> main =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_scale_across_main(), sig);
        if (main && !main->flagIsSet(MzMCluster::CLUSTER_UP) && MzNetProcess::theMzNetProcess)
            MzNetProcess::theMzNetProcess->startClusterUpThread(main.get());
        return;
    }
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    if (m == nullptr) return;
    PlainHold machine(m->machine_lock, PlainHold::WRITE);
    m->state_flags |= cmMachine::HEARD_FROM;
}
