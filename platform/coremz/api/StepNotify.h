// What mzsubmit in its wait mode (-s) and the step notifier agree on. The
// command listens on a port of its own and hands the notifier's path and
// the endpoint text "<host>:<port>:<token>" to the submit call; the schedd
// runs the notifier as the job's monitor program, with the step id, that
// text, the step's new state name and its completion code. For each step
// that has ended the notifier connects to host and port and sends the
// token; the command counts only connections that send its token, which
// is made anew for every run.
#ifndef COREMZ_STEPNOTIFY_H
#define COREMZ_STEPNOTIFY_H

#include "coremz/runtime/string.h"

// The setting that names the notifier program, and its default.
#define MZ_STEP_NOTIFIER_KEYWORD "STEP_NOTIFIER"
#define MZ_STEP_NOTIFIER_DEFAULT "/opt/dravikmz/Miroz/full/bin/mzstepnotify"

namespace stepnotify {

// A new random token (32 hex digits); empty when no randomness was had.
string newToken();
string endpoint(const string &host, int port, const string &token);
// Splits an endpoint text; false when it is not of the form.
bool parseEndpoint(const char *text, string &host, int &port, string &token);
// Whether a state name is one a step ends in (Completed, Removed, Not Run,
// Canceled, Terminated); the others are passed through on the way.
bool hasEnded(const char *state_name);

}  // namespace stepnotify

#endif
