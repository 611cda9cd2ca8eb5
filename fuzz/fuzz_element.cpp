// Plain values as an untyped place reads them: a run of elements, each
// converted, copied and encoded again.
#include "fuzz/FuzzSupport.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    FuzzRecord record(data, size);
    MzStream in(&record.block, 1);
    for (int i = 0; i < 64; i++) {
        Element *e = nullptr;
        if (!Element::route_decode(in, e) || e == nullptr) break;
        string text;
        e->to_string(text);
        int iv = 0;
        long lv = 0;
        double dv = 0;
        e->to_int(iv);
        e->to_int64(lv);
        e->to_float(dv);
        SimpleVector<string> texts;
        SimpleVector<int> ints;
        e->to_vector(texts);
        e->to_vector(ints);
        Element *c = e->copy();
        if (c != e) Element::discard(c);
        fuzz_encode_again(e);
        Element::discard(e);
    }
    return 0;
}
