#include "starter/process/StarterContext.h"

#include "coremz/frame/NetProcess.h"

int StarterContext::return_code = 0;

StarterContext *StarterContext::of(void *driverArgument) {
    // A listener's driver argument is the process that listens.
    return driverArgument
               ? dynamic_cast<StarterContext *>(static_cast<NetProcess *>(driverArgument))
               : nullptr;
}
