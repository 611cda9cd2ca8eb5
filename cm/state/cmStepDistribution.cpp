// A scale-across step's distribution as the main cluster sees it: the wait
// for its targets' arrival reports and the rebuilding of its arrival
// states when its schedd sends the step again.
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

// Only the list of run clusters is read here; any other specification goes to JobStep. The names
// are read into a local vector first, so a failed read returns 0 with the old list untouched, and
// a repeated read replaces the list instead of extending it.
int cmStep::decode(MZ_Specification specno, MzStream &s) {
    if (static_cast<int>(specno) != SPEC_SCALE_ACROSS_CLUSTERS) return JobStep::decode(specno, s);
    Vector<string> names(0, 5);
    if (!names.route(s)) {
        dprintfx(D_ALWAYS, "SA: The run clusters of step %s cannot be read.\n", id().data());
        return 0;
    }
    std::vector<string> &clusters = rare().sa_run_clusters;
    clusters.clear();
    for (int i = 0; i < names.size(); i++) clusters.push_back(names[i]);
    // The copy reconcileStepClusters() later reads from an arriving step; without scale-across
    // data only the rare part holds the names.
    if (_scale_across_step_data != nullptr) _scale_across_step_data->_run_clusters = clusters;
    return 1;
}

// Blocks until no target is pending or the timer is no longer armed. Pending is tested first, so
// reports that are complete count even if the timer has just run out. Each wake-up goes back
// through both tests.
void cmStep::waitForDistribute() {
    if (_scale_across_step_data == nullptr) return;
    ScaleAcrossStepData &sa = getScaleAcross();
    ScaleAcrossClusterStates &states = sa._arrival_states;
    const string id = this->id();
    for (;;) {
        if (!states.isPending()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s all StepArrived responses received\n",
                     id.data());
            break;
        }
        // Only a running timer, an arrival or a retry posts the event: with
        // the timer run out (or never armed) the SENT targets time out.
        if (!sa._timer.armed()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s timeout waiting for StepArrived\n",
                     id.data());
            states.timeout();
            break;
        }
        states.wait();
    }
    // Cancelled before the reset: a timer still running could post the event again after it was
    // cleared.
    sa._timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", id.data());
    sa._event.reset();
    dprintfx(D_FULLDEBUG, "SA: Distribute: step %s is ready\n", id.data());
}

// Returns true only if the arriving step lists no clusters and this step is not on hold. An empty
// list sets the known targets back to NOT_SENT; otherwise the states are rebuilt from the list.
bool cmStep::reconcileStepClusters(cmStep *arrived, int timeoutSeconds) {
    static const char *sig = "bool cmStep::reconcileStepClusters(cmStep*, int)";
    if (_scale_across_step_data == nullptr || arrived == nullptr) return false;
    std::vector<string> listed = arrived->_scale_across_step_data != nullptr
                                     ? arrived->getScaleAcross()._run_clusters
                                     : std::vector<string>();
    int sent = 0;
    {
        MZ_WRITE_HOLD(hold, scaleAcrossLock(), "_scale_across_lock");
        ScaleAcrossClusterStates &states = getScaleAcross()._arrival_states;
        if (listed.empty()) {
            for (StepCluster *e : states.entries()) states.write(e, ScaleAcross::NOT_SENT);
        } else {
            states.clear();
            for (const string &name : listed) {
                // The holder takes over the reference from the lookup and gives it back on every
                // way out of the round, including the continue.
                RefHolder<MzMCluster> c =
                    RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.data()), sig);
                if (!c) {
                    dprintfx(D_ALWAYS, "SA: Step %s names cluster %s, which is not configured.\n",
                             id().data(), name.data());
                    continue;
                }
                if (!c->flagIsSet(MzMCluster::CLUSTER_UP) ||
                    !c->flagIsSet(MzMCluster::CM_CONTACT_KNOWN)) {
                    // A cluster that is down or has no known contact is not waited for. Of three
                    // names, one unknown, one down and one up, only the last is SENT, and sent is
                    // 1.
                    states.state(c.get(), ScaleAcross::TIMEOUT);
                } else {
                    states.state(c.get(), ScaleAcross::SENT);
                    sent++;
                }
            }
        }
    }
    if (sent > 0) {
        ScaleAcrossStepData &sa = getScaleAcross();
        // Armed after the write lock is released, and only if some target can still report.
        arm_scale_across_timer(sa._timer, sa._event, timeoutSeconds * 1000, id(), D_FULLDEBUG);
    }
    return listed.empty() && !onHold();
}
