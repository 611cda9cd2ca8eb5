// A job command about one step for the startds of its machines, the
// payload of a fan-out message (type 150): the step id, the command's
// transaction code, the step's dispatch time the command was issued for
// (0: none) and an optional list of further machine names.
//
// Routed form: step id (48011), command (48012), dispatch time (48013,
// 64-bit), the secondary list (48014, empty when absent).
#ifndef COREMZ_HIERJOBCMD_H
#define COREMZ_HIERJOBCMD_H

#include <cstdint>

#include "coremz/wire/HierarchicalData.h"
#include "coremz/wire/Vector.h"

class HierJobCmd : public HierarchicalData {
  public:
    HierJobCmd() {}
    ~HierJobCmd() override;

    int sub_type() const override { return MZ_HierJobCmd; }
    const char *type_name() const override { return "HierJobCmd"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    using Context::fetch;

    // The secondary list; null when there is none.
    Vector<string> *secondary() { return _secondary.size() ? &_secondary : nullptr; }
    // Copies list (an empty or null one leaves none).
    void secondary(const Vector<string> *list);

    string stepId;
    int command = 0;
    int64_t dispatchTime = 0;

    // The hook that makes the commands the factory builds (type 150).
    static HierJobCmd *(*_allocFcn)();
    static Context *allocate();

  protected:
    void describe(FieldVisitor &v) override;

  private:
    Vector<string> _secondary{0, 5};
};

#endif
