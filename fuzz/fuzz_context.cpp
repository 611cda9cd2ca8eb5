// Objects of every type the context factory makes, as a typed place that
// accepts any object reads them; whatever is read is encoded again.
#include "fuzz/FuzzSupport.h"
#include "coremz/wire/Context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    FuzzRecord record(data, size);
    MzStream in(&record.block, 1);
    Element *e = nullptr;
    if (Element::route_decode(in, e, [](Element *made) -> Element * { return made; }) && e) {
        fuzz_encode_again(e);
        Element::discard(e);
    }
    return 0;
}
