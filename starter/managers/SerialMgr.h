// The serial job manager: serial and Zorbane steps, one master task on
// this machine.
#ifndef STARTER_SERIALMGR_H
#define STARTER_SERIALMGR_H

#include "starter/managers/JobMgr.h"

class CkptParms;

class SerialMgr : public JobMgr {
  public:
    using JobMgr::JobMgr;
    const char *jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void ckptOrder(CkptParms *parms) override;
    void setCkptVars() override;
    char *setRestartData() override;
    // Only the master runs: it alone is signalled.
    void terminateTasks(int sig) override;
};

#endif
