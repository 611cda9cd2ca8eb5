// A job as the daemons receive it (JobNew, JobArrived): decoded where only
// a job may stand, walked step by step, and encoded again.
#include "fuzz/FuzzSupport.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    FuzzRecord record(data, size);
    MzStream in(&record.block, 1);
    Element *e = nullptr;
    if (Element::route_decode(
            in, e, [](Element *made) -> Element * { return dynamic_cast<Job *>(made); }) &&
        e) {
        Job *job = dynamic_cast<Job *>(e);
        if (job == nullptr) {
            // Not what the filter lets through; nothing to walk.
            Element::discard(e);
            return 0;
        }
        job->get_ref("fuzz");
        string id = job->id();
        UiLink<Step> *cur = nullptr;
        for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
            string sid = s->id();
            (void)sid;
        }
        fuzz_encode_again(job);
        job->rel_ref("fuzz");
    }
    return 0;
}
