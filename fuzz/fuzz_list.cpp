// The routable lists of the daemons' objects, in one form per build of
// this file (FUZZ_LIST_FAST: the fast form, otherwise the tagged form).
// The first byte chooses the element class; its high bit puts one element
// in the list first, so that updates of a matching element are read too.
#include "fuzz/FuzzSupport.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/AttributedList.h"
#include "coremz/wire/ContextList.h"

namespace {

// Installed as Machine::_allocFcn, so machines made through that hook are MzMachine objects.
Machine *make_machine() { return new MzMachine(); }

// Reads the list and, only if that succeeds, writes it back in the same form. One routing call
// serves both directions; the stream decides which.
template <class L>
void read_list(L &list, MzStream &in) {
#ifdef FUZZ_LIST_FAST
    int ok = list.routeFastPath(in);
#else
    int ok = list.route(in);
#endif
    if (!ok) return;
    datum out{nullptr, 0};
    {
        // The stream works on out, so its block ends before the buffer is freed.
        MzStream s(&out, 0);
#ifdef FUZZ_LIST_FAST
        list.routeFastPath(s);
#else
        list.route(s);
#endif
        s.endofrecord(1);
    }
    std::free(out.dptr);
}

// Takes over first in either case: it goes into the list or is discarded, so callers must not use
// it afterwards.
template <class T>
void fuzz_context_list(MzStream &in, bool prefill, T *first) {
    ContextList<T> list;
    list._delete_on_remove = 1;
    if (prefill && first)
        list.insert_last(first);
    else if (first)
        Element::discard(first);
    read_list(list, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    Machine::_allocFcn = &make_machine;
    // The choice byte must exist before data[0] is read. An input of just that byte gives an empty
    // record.
    if (size < 1) return 0;
    bool prefill = data[0] & 0x80;
    // For 0x83 the high bit asks for a first element and 3 % 10 picks TaskInstance; 0x0c has no
    // high bit and 12 % 10 picks Task.
    int which = (data[0] & 0x7f) % 10;
    FuzzRecord record(data + 1, size - 1);
    MzStream in(&record.block, 1);
    switch (which) {
        case 0: {
            JobStep *s = new JobStep();
            // A fixed number gives the first element a known identity that an update in the input
            // can match. The indexes, task id and names in the other cases serve the same end.
            s->number = 0;
            fuzz_context_list<Step>(in, prefill, s);
            break;
        }
        case 1: {
            Node *n = new Node();
            n->index = 0;
            fuzz_context_list<Node>(in, prefill, n);
            break;
        }
        case 2: {
            Task *t = new Task();
            t->index = 0;
            fuzz_context_list<Task>(in, prefill, t);
            break;
        }
        case 3: {
            TaskInstance *t = new TaskInstance();
            t->task_id = 0;
            fuzz_context_list<TaskInstance>(in, prefill, t);
            break;
        }
        case 4:
            fuzz_context_list<AdapterReq>(in, prefill, new AdapterReq());
            break;
        case 5: {
            ResourceReq *r = new ResourceReq();
            r->name = "ConsumableCpus";
            fuzz_context_list<ResourceReq>(in, prefill, r);
            break;
        }
        case 6:
            fuzz_context_list<DispatchUsage>(in, prefill, new DispatchUsage());
            break;
        case 7:
            fuzz_context_list<EventUsage>(in, prefill, new EventUsage());
            break;
        case 8:
            fuzz_context_list<MzMachine>(in, prefill, new MzMachine(string("node1")));
            break;
        // Reached for the remainder 9, as with 0x09 or 0x13. This list holds machines paired with
        // a Status and starts empty, so the high bit changes nothing here.
        default: {
            AttributedList<MzMachine, Status> list;
            read_list(list, in);
            break;
        }
    }
    return 0;
}
