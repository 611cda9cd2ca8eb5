// A step's settings record as a step holds it: counted, so that steps
// whose settings are alike (the steps of one job nearly always are) hold
// one record. It is read freely; it is changed only through edit(), which
// first gives the holder a record of its own when another holds it too.
#ifndef COREMZ_SHAREDSTEPVARS_H
#define COREMZ_SHAREDSTEPVARS_H

#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"

class SharedStepVars {
  public:
    // A fresh record of its own.
    SharedStepVars();
    SharedStepVars(const SharedStepVars &) = delete;
    SharedStepVars &operator=(const SharedStepVars &) = delete;

    const StepVars &read() const { return *_record; }
    // The record to change: copied first when another holder holds it (a
    // record held by one is changed in place). The caller changes it under
    // whatever guards the holder's owner, as it did before.
    StepVars &edit();

    // Holds other's record instead of its own. Only while no other thread
    // can see this holder (its owner is being taken in).
    void share(const SharedStepVars &other);
    // Whether the two hold one record.
    bool sharedWith(const SharedStepVars &other) const {
        return _record.get() == other._record.get();
    }
    // How many hold this holder's record.
    int holders() const { return _record->display_ref(); }

  private:
    RefHolder<StepVars> _record;
};

#endif
