// Reading items of the bridge's records: the call through the core's
// pointer, texts copied and freed.
#ifndef CM_CMZBBRIDGEDATA_H
#define CM_CMZBBRIDGEDATA_H

#include <cstdlib>

#include "coremz/model/ZbManager.h"
#include "coremz/runtime/string.h"

inline int zb_get(void *rec, int field, void *out) {
    auto f = rm_get_data_p.load();
    if (f == nullptr) return RM_NO_BRIDGE;
    return f(static_cast<rm_record *>(rec), field, out);
}

// A text item; a null text reads as the empty string. The bridge's copy
// is freed here.
inline int zb_get_text(void *rec, int field, string &out) {
    char *t = nullptr;
    int rc = zb_get(rec, field, &t);
    out = (rc == 0 && t != nullptr) ? string(t) : string();
    std::free(t);
    return rc;
}

inline int zb_get_byte(void *rec, int field, int &out) {
    char c = 0;
    int rc = zb_get(rec, field, &c);
    out = rc == 0 ? (c != 0) : 0;
    return rc;
}

#endif
