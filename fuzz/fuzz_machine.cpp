// Machines as the daemons receive them: the first byte chooses the form,
// the rest is the record. 0: a machine object where only a machine may
// stand (tagged form); 1: a machine report in the fast form into a new
// machine; 2: the same into a machine that already has a name (a report
// of another name is refused). Machines are the core's machine class, as
// a daemon's machine hook makes them.
#include "fuzz/FuzzSupport.h"
#include "coremz/model/MzMachine.h"

namespace {
Machine *make_machine() { return new MzMachine(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    Machine::_allocFcn = &make_machine;
    if (size < 1) return 0;
    int form = data[0] % 3;
    FuzzRecord record(data + 1, size - 1);
    MzStream in(&record.block, 1);
    if (form == 0) {
        Element *e = nullptr;
        if (Element::route_decode(
                in, e, [](Element *made) -> Element * { return dynamic_cast<Machine *>(made); }) &&
            e) {
            Machine *m = dynamic_cast<Machine *>(e);
            if (m == nullptr) {
                // Not what the filter lets through; nothing to walk.
                Element::discard(e);
                return 0;
            }
            m->get_ref("fuzz");
            fuzz_encode_again(m);
            m->rel_ref("fuzz");
        }
        return 0;
    }
    MzMachine *m = new MzMachine(form == 2 ? string("node1") : string());
    m->get_ref("fuzz");
    if (m->routeFastPath(in)) {
        datum out{nullptr, 0};
        {
            MzStream s(&out, 0);
            m->routeFastPath(s);
            s.endofrecord(1);
        }
        std::free(out.dptr);
    }
    m->rel_ref("fuzz");
    return 0;
}
