#include "coremz/model/SharedStepVars.h"

#include <utility>

namespace {
const char *const HOLDER = "SharedStepVars";
}

SharedStepVars::SharedStepVars() : _record(new StepVars, HOLDER) {}

StepVars &SharedStepVars::edit() {
    // The count rises only through another holder of the record (a table
    // that keeps records holds one itself): one is this alone.
    if (_record->display_ref() > 1) _record = RefHolder<StepVars>(_record->copyRecord(), HOLDER);
    return *_record;
}

void SharedStepVars::share(const SharedStepVars &other) {
    if (sharedWith(other)) return;
    _record = RefHolder<StepVars>(other._record.get(), HOLDER);
}
