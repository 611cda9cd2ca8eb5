#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/InboundColTransAction.h"

#include <cstdlib>
#include <ctime>

#include "cm/daemon/cm.h"
#include "coremz/model/FairShare.h"
#include "cm/state/cmMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

int InboundColTransAction::commandFilter() { return cm_report_filter(*this, _refusal); }

int InboundColTransAction::validateFailure() { return cm_report_refused(*this, _refusal); }

void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr)
        mzexcept("InboundColTransAction created with mzmachine NULL.", "CollectorCmd", 69);
    // A remote schedd reset concerns the main cluster of a scale-across
    // set; with no multicluster configuration there is nothing to do.
    if (command() == MZ_CMD_REMOTE_SCHEDD_RESET) return;
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    if (m == nullptr) return;
    m->machine_lock.p();
    m->state_flags |= cmMachine::HEARD_FROM;
    m->machine_lock.v();
}
