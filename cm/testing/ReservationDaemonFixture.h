// Test helper of the reservation daemon tests, which call the negotiator
// through the API as a program does: the negotiator daemon fixture whose
// tear-down also undoes what those calls leave in the test process (the
// API process, the configuration and cluster list named for it, a pending
// error), the negotiator's log shown when the test failed.
#ifndef CM_TESTING_RESERVATIONDAEMONFIXTURE_H
#define CM_TESTING_RESERVATIONDAEMONFIXTURE_H

#include <cstdlib>
#include <iostream>

#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/MzError.h"
#include "testing/NegotiatorPeers.h"

namespace mztest {

class ReservationDaemonFixture : public NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        delete ApiProcess::theApiProcess;
        ApiProcess::theApiProcess = nullptr;
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        delete MzError::takePending();
        NegotiatorDaemonFixture::TearDown();
    }
};

}  // namespace mztest

#endif
