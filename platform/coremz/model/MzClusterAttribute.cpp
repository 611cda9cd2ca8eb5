#include "coremz/model/MzClusterAttribute.h"

#include <cstdlib>
#include <cstring>

#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

namespace {

bool attribute_traces() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MUSTER); }

}  // namespace

MzClusterAttribute::MzClusterAttribute() { machines._locate_by_key = 1; }

MzClusterAttribute::~MzClusterAttribute() {
    release(_job_map);
    release(_cred_map);
}

Context *MzClusterAttribute::createNew() { return new MzClusterAttribute(); }

void MzClusterAttribute::release(datum *&slot) {
    if (slot == nullptr) return;
    std::free(slot->dptr);
    delete slot;
    slot = nullptr;
}

void MzClusterAttribute::replace(datum *&slot, const datum *map) {
    datum *copy = nullptr;
    if (map != nullptr) {
        copy = new datum{nullptr, 0};
        if (map->dptr != nullptr && map->dsize > 0) {
            copy->dptr = static_cast<char *>(std::malloc(map->dsize));
            std::memcpy(copy->dptr, map->dptr, map->dsize);
            copy->dsize = map->dsize;
        }
    }
    release(slot);
    slot = copy;
}

int MzClusterAttribute::get_ref(const char *label) {
    int n = Context::get_ref(label);
    if (attribute_traces())
        dprintfx(D_ALWAYS, "+REF(MZCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n,
                 ref_label(label));
    return n;
}

int MzClusterAttribute::rel_ref(const char *label) {
    int n = Context::rel_ref(label);
    if (attribute_traces())
        dprintfx(D_ALWAYS, "-REF(MZCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n,
                 ref_label(label));
    return n;
}

int MzClusterAttribute::encode(MzStream &s) {
    if (!Context::encode(s)) return 0;
    const struct {
        MZ_Specification specno;
        datum *map;
    } maps[] = {{MZ_ClusterAttributeJobMap, _job_map}, {MZ_ClusterAttributeCredMap, _cred_map}};
    for (const auto &m : maps) {
        if (m.map == nullptr) continue;
        int tag = m.specno;
        if (!s.route(tag) || !s.route(*m.map)) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2,
                     "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(m.specno), static_cast<long>(m.specno),
                     encode_signature().data());
            return 0;
        }
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                 specification_name(m.specno), static_cast<long>(m.specno),
                 encode_signature().data());
    }
    return 1;
}

int MzClusterAttribute::decode(MZ_Specification specno, MzStream &s) {
    if (specno != MZ_ClusterAttributeJobMap && specno != MZ_ClusterAttributeCredMap)
        return Context::decode(specno, s);
    datum *&slot = specno == MZ_ClusterAttributeJobMap ? _job_map : _cred_map;
    if (slot == nullptr) slot = new datum{nullptr, 0};
    if (!s.route(*slot)) {
        release(slot);
        return route_failure("failed to read a map buffer", specno);
    }
    return 1;
}

void MzClusterAttribute::describe(FieldVisitor &v) {
    v.field(MZ_ClusterAttributeState, state);
    v.object(MZ_ClusterAttributeMachines, &machines);
    // The dispatch time travels as a 32-bit integer; what arrives is
    // widened with its sign.
    int sent = static_cast<int>(dispatchTime);
    int before = sent;
    v.field(MZ_ClusterAttributeDispatchTime, sent);
    if (sent != before) dispatchTime = sent;
}
