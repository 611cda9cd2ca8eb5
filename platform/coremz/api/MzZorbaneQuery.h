// The Zorbane machine query (kind ZORBANE, code 150), from the central
// manager: QUERY_ALL for the machine with its job counts and last update,
// QUERY_ZB_BASE_PARTITIONS with base-partition ids (or "all"),
// QUERY_ZB_PARTITIONS with partition ids (or "all"). The
// answer is one ZbMachine holding the lists asked for; a refusal of the
// negotiator (Zorbane not enabled or not active, a failed load, a request
// it does not serve) gives MZQ_NONE_MATCHED with a message.
#ifndef COREMZ_MZZORBANEQUERY_H
#define COREMZ_MZZORBANEQUERY_H

#include "coremz/api/MzQuery.h"

class MzQueryZorbane : public MzQuery {
  public:
    MzQueryZorbane();
    Element *getObjs(int daemon, const char *host, int *count, int *err) override;

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }
};

#endif
