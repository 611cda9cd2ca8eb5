// Records of the negotiator that are never routed: a context that encodes
// nothing and holds no element.
#ifndef CM_CMCONTEXT_H
#define CM_CMCONTEXT_H

#include "coremz/wire/Context.h"

class cmContext : public Context {
  public:
    int encode(MzStream &) override { return 0; }
    Element *fetch(MZ_Specification) override { return nullptr; }
    Element *fetch(const char *) override { return nullptr; }
    int insert(MZ_Specification, Element *) override { return 0; }
};

#endif
