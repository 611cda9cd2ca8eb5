// A keyword of the starter's configuration: its value, empty when it is not
// set or no configuration has been read.
#ifndef STARTER_STARTERSETTING_H
#define STARTER_STARTERSETTING_H

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/string.h"

inline string starterSetting(const char *name) {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_string(name) : string();
}

#endif
