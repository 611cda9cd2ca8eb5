// What the files of a step's vector map share (VectorMap.cpp, the walk;
// VectorMapReasons.cpp, its texts; VectorMapFromSnapshot.cpp, the map made
// from the cycle's snapshot). Only those files include it.
#ifndef CM_VECTORMAPSHARED_H
#define CM_VECTORMAPSHARED_H

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "cm/scheduler/VectorMapShapes.h"
#include "cm/state/cmMachineRequirements.h"
#include "coremz/model/MzResource.h"
#include "coremz/runtime/string.h"

class MzCluster;
class NegotiatorContext;
class Node;
class Scheduler;
class cmMachine;
class cmStep;

namespace vector_map {

// Machines counted per refusal code (-1 to -9; any other code apart), and
// whether its first machine's text was noted.
class CodeCounts {
  public:
    int &count(int code) { return known(code) ? _count[-code] : _other[code]; }
    int of(int code) {
        if (known(code)) return _count[-code];
        auto it = _other.find(code);
        return it == _other.end() ? 0 : it->second;
    }
    // True the first time a code is noted.
    bool first(int code) {
        if (known(code)) return !_noted[-code]++;
        return _other_noted.insert(code).second;
    }

  private:
    static bool known(int code) { return code <= -1 && code >= -9; }
    int _count[10] = {};
    int _noted[10] = {};
    std::map<int, int> _other;
    std::set<int> _other_noted;
};

// Instances of reqs the machine's and the cluster's resources (cl, may be
// null) can ever serve.
int how_many(cmMachine *m, MzCluster *cl, ResourceReqList &reqs);

bool is_interactive(cmStep *s);
const char *plural_do(int n);
const char *plural_s(int n);
// The text of the first machine refused with one of the map's codes ("" for
// another code).
string refusal_line(int code, cmMachine *m, cmStep *step);
// The map's summary lines, one per refusal code met, from the counts.
string summary_lines(CodeCounts &per_code, cmStep *step);

// The map of a fresh, shared map of a step without affinity, adapter or
// host-list requests, made from the cycle's snapshot; false when the walk
// must run instead.
bool map_from_snapshot(Scheduler &s, NegotiatorContext *negotiator, cmStep *step,
                       const std::vector<Node *> &nodes, const std::vector<int> &order,
                       bool geometry, bool dstg_class, const string *req_text,
                       RequirementMemo::Entry *memo, MzCluster *resource_cl, int machine_count,
                       VectorMapShapes &shapes, uint64_t generation, VectorMapShapes::Result &out);

}  // namespace vector_map

#endif
