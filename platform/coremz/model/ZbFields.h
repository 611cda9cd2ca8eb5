// Routing helpers of the Zorbane records: enumeration members travel and
// are described as ints, sizes as their three ints.
#ifndef COREMZ_ZBFIELDS_H
#define COREMZ_ZBFIELDS_H

#include "coremz/model/StepVars.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/MzStream.h"

template <class E>
void zb_enum_field(FieldVisitor &v, MZ_Specification specno, E &value) {
    int n = static_cast<int>(value);
    v.field(specno, n);
    value = static_cast<E>(n);
}

template <class E>
int route_enum(MzStream &s, E &value) {
    int v = static_cast<int>(value);
    if (!s.route(v)) return 0;
    value = static_cast<E>(v);
    return 1;
}

inline int route_size3d(MzStream &s, Size3D &v) {
    return s.route(v.x) && s.route(v.y) && s.route(v.z);
}

#endif
