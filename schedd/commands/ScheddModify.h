// JobModify (code 35) from the central manager: the routed MzModifyParms
// of a modification the central manager has already applied to its own
// copy. Every kind of the request is applied to every step it names, and
// each changed step is stored; nothing is answered.
//
// The first kind word carries the request's flag bits: 0x10000 the hard
// wall-clock limits change, 0x100000 the soft ones, 0x1000 the startd
// enforces the limits and is told of the change (an extension order to the
// startd of the step's primary machine). The flags of every kind word hold
// for the whole request.
//
// Values: the value of kind word i is value i; a wall-clock limit (21)
// carries the hard limit and, as the next value when there is one, the
// soft limit. A request with fewer values than kind words is refused and
// changes nothing.
#ifndef SCHEDD_SCHEDDMODIFY_H
#define SCHEDD_SCHEDDMODIFY_H

#include <cstdint>
#include <vector>

#include "schedd/commands/ScheddCommands.h"

class Element;
class Job;
class MzConfig;
class Step;
class MzModifyParms;

// The request-wide flags and the kinds without them.
struct ScheddModifyRequest {
    enum { HARD = 0x10000, SOFT = 0x100000, STARTD = 0x1000 };
    bool hard = false, soft = false, startd = false;
    std::vector<int> kinds;
    // Whether the request can be applied (one value per kind word).
    bool usable = false;
};
ScheddModifyRequest scheddModifyRequest(const MzModifyParms &parms);

// What the startd of the step's primary machine is to be told: seconds
// added to the hard and to the soft wall-clock limit.
struct ScheddExtension {
    int64_t hard = 0;
    int64_t soft = 0;
};

// Applies kind word i of the request to step (its lock held). config
// names the class stanzas (null: the class priority stays); main tells
// whether this cluster is the main cluster of scale-across scheduling and
// cluster is the local multicluster name. An extension for the startd is
// appended to extensions when the startd flag is set.
void scheddModifyApply(Step *step, const char *id, const ScheddModifyRequest &req, int i,
                       const MzModifyParms &parms, const MzConfig *config, bool main,
                       const char *cluster, std::vector<ScheddExtension> &extensions);

class JobModifyInboundTransaction : public InboundCmTransAction {
  public:
    JobModifyInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobModifyInboundTransaction() override;
    void do_command() override;
};

#endif
