#include "master/settings/MasterContext.h"

#include "coremz/frame/NetProcess.h"

MasterContext *MasterContext::of(void *driverArgument) {
    // A listener's driver argument is the process that listens.
    return driverArgument ? dynamic_cast<MasterContext *>(static_cast<NetProcess *>(driverArgument))
                          : nullptr;
}
