// A step as the daemons receive it (SendJobStep, step updates): decoded
// where only a step may stand, first in the tagged form, then the rest of
// the input in the fast form into the same step; encoded again.
#include "fuzz/FuzzSupport.h"
#include "coremz/model/Step.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    FuzzRecord record(data, size);
    MzStream in(&record.block, 1);
    Element *e = nullptr;
    if (!Element::route_decode(
            in, e, [](Element *made) -> Element * { return dynamic_cast<Step *>(made); }) ||
        e == nullptr)
        return 0;
    Step *step = dynamic_cast<Step *>(e);
    if (step == nullptr) {
        // Not what the filter lets through; nothing to walk.
        Element::discard(e);
        return 0;
    }
    step->get_ref("fuzz");
    step->routeFastPath(in);
    string id = step->id();
    fuzz_encode_again(step);
    step->rel_ref("fuzz");
    return 0;
}
