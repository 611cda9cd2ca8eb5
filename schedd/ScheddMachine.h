// The schedd's machine class: every machine the core library creates or
// decodes in the schedd is one. It keeps the step records queued on it
// (filled by step dispatch; it never owns them).
#ifndef SCHEDD_SCHEDDMACHINE_H
#define SCHEDD_SCHEDDMACHINE_H

#include "coremz/model/MzMachine.h"
#include "util/UiList.h"

class ScheddStep;

class ScheddMachine : public MzMachine {
  public:
    explicit ScheddMachine(const string &name = string()) : MzMachine(name) {}
    ~ScheddMachine() override;

    UiList<ScheddStep> stepList;
};

#endif
