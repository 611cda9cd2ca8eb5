// The master port of a parallel step for the startds of its machines, the
// payload the schedd hands to the startd fan-out tree. A destination that
// could not be served rejects the step on that machine by force (the first
// such machine of a report).
#ifndef SCHEDD_SCHEDDMASTERPORT_H
#define SCHEDD_SCHEDDMASTERPORT_H

#include "coremz/model/HierMasterPort.h"

class ScheddMasterPort : public HierMasterPort {
  public:
    ScheddMasterPort() {}
    ~ScheddMasterPort() override;

    // The allocation hook installed as HierMasterPort::_allocFcn.
    static HierMasterPort *allocScheddMasterPort();

    void reportFailure() override;
};

#endif
