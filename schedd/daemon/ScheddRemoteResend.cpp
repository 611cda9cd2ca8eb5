// The schedd's answer to a peer cluster's central manager that asks for
// the jobs spread over its cluster again (RemoteSendAllJobs, 181): every
// job whose first step is a scale-across step with an entry for that
// cluster, each followed by the two map slots of that entry (41503 the job
// map, 41504 the credential map, each an int and the buffer, or the int 0
// alone when the entry has none). The caller writes the closing items.
#include <cstdlib>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Specification.h"
#include "coremz/wire/datum.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"

namespace {

// The step's entry for the cluster of that name, or null.
QdClusterAttribute *entry_for(QdStep *step, const string &cluster) {
    StepClusterList *list = step ? step->stepClusters() : nullptr;
    if (list == nullptr) return nullptr;
    UiLink<QdStep::ClusterAssociation> *cur = nullptr;
    while (QdStep::ClusterAssociation *a = list->_associations.next(cur))
        if (a->_object != nullptr && a->_object->name() == cluster) return a->_attribute;
    return nullptr;
}

bool route_slot(MzStream &s, int field, const datum *buffer) {
    if (buffer == nullptr || buffer->dptr == nullptr) {
        int none = 0;
        return s.route(none);
    }
    datum copy = *buffer;
    return s.route(field) && s.route(copy);
}

}  // namespace

int QdDaemon::remoteSendAllJobs(MzStream &stream, string &cluster) {
    static const char *sig = "int QdDaemon::remoteSendAllJobs(MzStream&, string&)";
    stream.encode();
    std::vector<ScheddJob *> jobs = heldJobs(sig);
    stream.setRouteFlag(QdStep::REMOTE_RESEND_ALL_ROUTE_FLAG);
    int routed = 0;
    bool failed = false;
    for (ScheddJob *r : jobs) {
        if (!failed) {
            r->ShareLock(sig);
            Job *j = r->job();
            UiLink<Step> *cur = nullptr;
            QdStep *first = j ? dynamic_cast<QdStep *>(j->getFirstStep(cur)) : nullptr;
            QdClusterAttribute *entry =
                first && (first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS)
                    ? entry_for(first, cluster)
                    : nullptr;
            if (entry != nullptr) {
                dprintfx(D_MUSTER, "%s: Routing job %s to cluster %s.\n", sig, r->jobId().data(),
                         cluster.data());
                Element *e = j;
                bool ok = Element::route_encode(stream, e) &&
                          route_slot(stream, MZ_ClusterAttributeJobMap, entry->jobMap()) &&
                          route_slot(stream, MZ_ClusterAttributeCredMap, entry->credMap());
                if (ok) {
                    routed++;
                } else {
                    dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", sig,
                             r->jobId().data(), cluster.data());
                    failed = true;
                }
            }
            r->UnLock(sig);
        }
        r->rel_ref(sig);
    }
    return routed;
}
