#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/PeerRequests.h"

int CmDaemonReport::commandFilter() { return cm_report_filter(*this, _refusal); }

int CmDaemonReport::validateFailure() { return cm_report_refused(*this, _refusal); }

void StepLimitInboundTransaction::do_command() {
    cm_not_served(*this, "StepLimitInboundTransaction");
}
void CmCkptUpdateInboundTransaction::do_command() {
    cm_not_served(*this, "CmCkptUpdateInboundTransaction");
}
void SendFairShareDataInboundTransaction::do_command() {
    cm_not_served(*this, "SendFairShareDataInboundTransaction");
}
void DistributeFailInboundTransaction::do_command() {
    cm_not_served(*this, "DistributeFailInboundTransaction");
}
void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    cm_not_served(*this, "SendCMDaemonsRunsHereInboundTransaction");
}
void MetaInboundTransaction::do_command() { cm_not_served(*this, "MetaInboundTransaction"); }
void PollingLocalCMInboundTransaction::do_command() {
    cm_not_served(*this, "PollingLocalCMInboundTransaction");
}
void LocalCMResetInboundTransaction::do_command() {
    cm_not_served(*this, "LocalCMResetInboundTransaction");
}
void LocalCMShutdownInboundTransaction::do_command() {
    cm_not_served(*this, "LocalCMShutdownInboundTransaction");
}
