/*
 * Gives both hooks of a daemon report the same _refusal string to work with.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/PeerRequests.h"

int CmDaemonReport::commandFilter() { return cm_report_filter(*this, _refusal); }

int CmDaemonReport::validateFailure() { return cm_report_refused(*this, _refusal); }
