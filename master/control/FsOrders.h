// What the file-system monitors' thresholds do (FsActions), carried out by
// the master's orders to this machine's daemons, its mail and its
// shut-down.
#ifndef MASTER_FSORDERS_H
#define MASTER_FSORDERS_H

#include <string>

#include "master/monitor/FileSystemMonitor.h"

class MasterContext;

class FsOrders : public FsActions {
  public:
    explicit FsOrders(MasterContext *master) : _m(master) {}
    void mail(const std::string &subject, const std::string &body) override;
    int enableLogs(int on) override;
    void enableSavelogs(int on) override;
    void enableAccounting(int on) override;
    void enableReservationAccounting(int on) override;
    void drain(int type) override;
    void resume(int type) override;
    void shutdown() override;

  private:
    MasterContext *_m;
};

#endif
