// The two allocation maps of a scale-across step that read the backfill
// placement: the share a local cluster offers the main cluster (built from
// its accumulator by MetaResourceAllocation::createMap) and the placement
// cut down to the share the main cluster sent back (trim). The class itself
// stays in cm/state beside the meta messages that carry it; its two
// operations that need the accumulator are defined here, in
// MetaResourceMaps.cpp, so that cm/state includes nothing above it.
#ifndef CM_METARESOURCEMAPS_H
#define CM_METARESOURCEMAPS_H

#include "coremz/model/MzResource.h"

namespace meta_maps {

// The one state that stands for all of a requirement's per-space states:
// satisfied when any is, else not satisfied when any is, else unknown when
// any is, else unresolved (also with no states at all).
MzResourceReq::_req_state combined_state(MzResourceReq &req);

// The functor trim walks a second node's requirements with: each
// requirement that the target list names too takes, for its current
// space, the combined state of the target's requirement. It never stops
// the walk.
class Touch : public ResourceReqFunctor {
  public:
    explicit Touch(ResourceReqList &target) : _target(target) {}
    bool operator()(MzResourceReq *req) override;

  private:
    ResourceReqList &_target;
};

}  // namespace meta_maps

#endif
