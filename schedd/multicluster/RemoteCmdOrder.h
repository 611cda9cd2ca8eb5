// A cancel, hold, priority or modify request of another cluster, carried out here
// as the user it was mapped to: the serving schedd runs the helper
// mzremoteorder as that user (never root), which sends the request to
// this cluster's central manager with its own credential, so that the
// central manager decides what the user may touch as for a local command.
// The parameter block goes to the helper as one argument, its encoding in
// hexadecimal; the helper prints the central manager's answer as one word.
//
// A checkpoint goes the same way to the job's schedd (CkptOrder 94), the
// target host of the request, which must be a machine of this cluster's
// configuration (2539-846 otherwise, nothing contacted). It is ordered on
// a thread of its own, so that the job's schedd may be this schedd: four
// attempts, then 2512-839 naming the job schedd's node; an order that was
// taken is answered "sent" without the wait flag, and with it by the job's
// schedd through RemoteCkptUpdate (146) once the checkpoint has ended or
// failed to start: this schedd answers nothing of its own then.
#ifndef SCHEDD_REMOTECMDORDER_H
#define SCHEDD_REMOTECMDORDER_H

#include <string>
#include <vector>

#include "coremz/wire/CmdParms.h"

class RemoteCmdAnswer;
class RemoteCmdRequest;
struct RemoteJobSettings;

class RemoteCmdOrder {
  public:
    // What the helper prints and what a run gives.
    enum Outcome { TAKEN, REFUSED, NOT_SENT, FAILED };

    // The encoding of parms as hexadecimal text ("" when it cannot be made).
    static std::string encode(CmdParms &parms);
    // The parameter block of kind (a RemoteCmdRequest kind) that text
    // encodes; null when it does not decode whole.
    static CmdParms *decode(int kind, const std::string &text);
    // The command code of a kind (0: not one the helper sends).
    static int codeOf(int kind);
    // The helper's word for an outcome, and back (FAILED for any other).
    static const char *word(Outcome o);
    static Outcome fromWord(const std::string &w);

    // Runs the helper (binDir/mzremoteorder) as user for parms of kind:
    // TAKEN or REFUSED as the central manager answered (lines, when given,
    // gets the reasons of a refused modification), NOT_SENT when it was
    // not reached, FAILED when the helper could not be run.
    static Outcome run(const std::string &binDir, const std::string &user, int kind,
                       CmdParms &parms, int timeoutSeconds,
                       std::vector<std::string> *lines = nullptr);

    // The checkpoint kind of a checked and mapped request: answered in a
    // (a missing or unknown host, a thread that cannot be started), or
    // ordered on a thread of its own, a marked as answered later.
    static void checkpoint(RemoteCmdRequest &req, const RemoteJobSettings &s, RemoteCmdAnswer &a);
    // Whether a is that mark: the request is answered later, not with a.
    static bool answersLater(const RemoteCmdAnswer &a);
};

#endif
