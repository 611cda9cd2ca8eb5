// The run-scheduler call: asks the central manager for one scheduling
// cycle now (code 134, an empty request, one integer answer). The central
// manager grants it to an administrator, by the connection's MUNGE
// identity, when its cycles run only on request (Max_CM_cycle_delay 0).
#ifndef COREMZ_MZRUNSCHEDULER_H
#define COREMZ_MZRUNSCHEDULER_H

class MzError;

// 0 when the central manager took the request; otherwise non-zero with the
// reason in *err (the caller deletes it): -1 a version this library does
// not speak, -2 no configuration, -3 the central manager could not be
// reached, -7 the requester is no administrator, -4 cycles are not run on
// request.
int mz_run_scheduler(int version, MzError **err);

#endif
