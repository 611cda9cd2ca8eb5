// The master port of a parallel step, the payload of a fan-out message
// (type 151): the step id, the port its master task listens on and the
// master's host.
//
// Routed form: step id (48021), port (48022), host (48023).
#ifndef COREMZ_HIERMASTERPORT_H
#define COREMZ_HIERMASTERPORT_H

#include "coremz/wire/HierarchicalData.h"

class HierMasterPort : public HierarchicalData {
  public:
    HierMasterPort() {}
    ~HierMasterPort() override;

    int sub_type() const override { return MZ_HierMasterPort; }
    const char *type_name() const override { return "HierMasterPort"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    using Context::fetch;

    string stepId;
    int port = -1;
    string masterHost;

    // The hook that makes the payloads the factory builds (type 151).
    static HierMasterPort *(*_allocFcn)();
    static Context *allocate();

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
