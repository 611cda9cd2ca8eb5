// What a step asks of the network: one adapter requirement (a network
// statement of the job command file, or an adapter named otherwise).
#ifndef COREMZ_ADAPTERREQ_H
#define COREMZ_ADAPTERREQ_H

#include "coremz/wire/Context.h"

class AdapterReq : public Context {
  public:
    // Sharing of the adapter.
    enum { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    // Communication subsystem.
    enum { IP = 0, US = 1 };
    // Communication level.
    enum { LOW = 0, AVERAGE = 1, HIGH = 2 };

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_AdapterReq;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "AdapterReq"; }

    static const char *sharingName(int sharing);
    static const char *subsystemName(int subsystem);
    static const char *commLevelName(int level);

    string name;  // adapter or network type, e.g. "sn_all"
    string comm;  // protocol: "MPI", "VOLI" or "MPI_VOLI"
    int sharing = SHARED;
    int subsystem = IP;
    int comm_level = AVERAGE;
    int instances = 1;
    int instances_max = 0;  // 1: as many instances as there are
    int rcxt_blocks = 0;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_AdapterReqName, name);
        v.field(MZ_AdapterReqComm, comm);
        v.field(MZ_AdapterReqSharing, sharing);
        v.field(MZ_AdapterReqSubsystem, subsystem);
        v.field(MZ_AdapterReqCommLevel, comm_level);
        v.field(MZ_AdapterReqInstances, instances);
        v.field(MZ_AdapterReqInstancesMax, instances_max);
        v.field(MZ_AdapterReqRcxtBlocks, rcxt_blocks);
    }
};

#endif
