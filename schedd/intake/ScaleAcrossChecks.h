// The checks a job that requires scale-across scheduling passes against
// this cluster's classes once its job command file has been parsed again
// as its owner: the class must allow such jobs, a distributed step must
// stay within its class's wall clock limits, and a distributed step that
// asks for no resources of its own gets its class's default ones.
//
//     string message;
//     int rc = ScaleAcrossChecks::checkJob(job, config, isMainCluster, message);
//     // rc 0: accepted; -4 the class refuses scale-across jobs; -5 a wall
//     // clock limit is too high; message says which step and why.
#ifndef SCHEDD_SCALEACROSSCHECKS_H
#define SCHEDD_SCALEACROSSCHECKS_H

#include <cstdint>

#include "coremz/runtime/string.h"

class Job;
class Step;
class MzConfig;

class ScaleAcrossChecks {
  public:
    // True when the step's class allows jobs that require scale-across
    // scheduling; otherwise false and message names the class. A class
    // with neither its stanza nor "default" fails with the stanza line.
    static bool validClass(Step &step, const MzConfig &config, string &message);
    // True when neither the step's hard nor its soft wall clock limit
    // exceeds its class's; otherwise false and message holds the hard
    // text, then the soft text, for the limits exceeded. message is
    // touched only on failure.
    static bool validWallClockLimit(Step &step, const MzConfig &config, string &message);
    // Adds the class's default node and task resources to a step that asks
    // for none of its own ("RDMA" alone counts as none for the nodes); the
    // master task of a parallel step gets no task defaults.
    static void applyClassDefaultResources(Step &step, const MzConfig &config);

    // The rule of application over every step of the job, in order: only
    // when its first step requires scale-across scheduling. On the main
    // cluster, or for a step distributed to this cluster, the class must
    // allow it (-4); a distributed step must keep its class's wall clock
    // limits (-5) and then gets the class's default resources. The first
    // failing step ends the walk; 0 when every step passed.
    static int checkJob(Job &job, const MzConfig &config, bool mainCluster, string &message);

    // A limit in seconds as the messages give it: "undefined" when not
    // set, "unlimited" at or above the unlimited mark, else
    // "[d+]hh:mm:ss (n seconds)".
    static string formatTimeLimit(int64_t seconds);

    // "%s: Unable to find class stanza for class %s.\n"
    static string noStanzaMessage(const char *who, const char *className);
};

#endif
