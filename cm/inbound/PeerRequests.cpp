/*
 * Passes a daemon report's filtering and refusal to shared functions, linked by _refusal.
 */
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/PeerRequests.h"

int CmDaemonReport::commandFilter() { return cm_report_filter(*this, _refusal); }

int CmDaemonReport::validateFailure() { return cm_report_refused(*this, _refusal); }
