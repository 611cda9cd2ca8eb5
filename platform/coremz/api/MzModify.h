// The step modification call of the commands: one request (a type code and
// its value) for the step named, sent to the central manager as code 35
// with a MzModifyParms over a connection that carries this process's MUNGE
// credential; the central manager decides from it whether the requester may
// change the step.
//
//   int cpus = 4;
//   MzModifyParam p{MzModifyParms::CONSUMABLE_CPUS, &cpus};
//   MzModifyParam *params[] = {&p, nullptr};
//   char *steps[] = {step_id, nullptr};
//   MzError *err = nullptr;
//   int rc = mz_modify(MZ_MODIFY_VERSION, &err, params, steps);
//
// The value a parameter points at, by type code: an int for 1, 3, 6, 7, 8,
// 10, 12 and 18; an int64_t for 2; a character string for the others. A
// start date (20) is a text of the job command file's start-date form and a
// wall-clock limit (21) one of its limit form ("hard[,soft]"): both are
// converted here, to a time and to the hard and soft seconds.
#ifndef COREMZ_MZMODIFY_H
#define COREMZ_MZMODIFY_H

class MzError;

struct MzModifyParam {
    int type;
    void *value;
};

enum { MZ_MODIFY_VERSION = 340 };

// Results of mz_modify.
enum MzModifyResult {
    MZ_MODIFY_SENT = 0,            // the central manager took the request
    MZ_MODIFY_BAD_REQUEST = -1,    // no step, no parameter, a bad type or value
    MZ_MODIFY_NO_CONFIG = -2,      // the configuration could not be read
    MZ_MODIFY_NO_CONNECTION = -3,  // the central manager could not be reached
    MZ_MODIFY_BAD_REPLY = -4,      // its answer could not be read
    MZ_MODIFY_OTHER_CLUSTER = -5,  // MZ_CLUSTER_LIST names another cluster
    MZ_MODIFY_BAD_VERSION = -6,    // a version this library does not speak
    MZ_MODIFY_REFUSED = -29        // sent; the central manager refused, *err says why
};

// Sends the first parameter of params for the first step of steps (the
// request acts on one of each). *err, when err is not null, gets the
// messages to show (the caller deletes it): the reasons of a refusal (-29)
// or of a failure. Any result other than 0 and -29 means nothing was sent.
// With MZ_CLUSTER_LIST naming another cluster the request goes there
// (RemoteCmdClient): *err then holds the target cluster's messages, also
// when it took the request.
int mz_modify(int version, MzError **err, MzModifyParam **params, char **steps);

// Sends a filled request (its step ids, types and values) to this
// cluster's central manager as mz_modify does, with the same results.
class MzModifyParms;
int mz_modify_send(MzModifyParms &parms, MzError **err);

// The text of a refusal code of the central manager (-12 to -35).
const char *mz_modify_refusal_text(int code);

#endif
