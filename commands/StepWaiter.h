// mzsubmit's wait mode (-s): a listening socket of its own, the endpoint
// text that names it to the step notifier (with a token made for this run),
// and the wait until every step of the job has reported its end.
#ifndef COMMANDS_STEPWAITER_H
#define COMMANDS_STEPWAITER_H

#include "coremz/runtime/string.h"

class StepWaiter {
  public:
    StepWaiter() = default;
    ~StepWaiter();
    StepWaiter(const StepWaiter &) = delete;
    StepWaiter &operator=(const StepWaiter &) = delete;

    // Opens the socket on every local address and a port the system picks,
    // listening, and makes the endpoint. Each step that fails prints
    // 2539-860; false when any did.
    bool open(const char *program);
    // Accepts connections one after another until steps of them have sent
    // the token; other connections are closed and not counted. False after
    // 2512-096 when a receive failed.
    bool waitFor(int steps, const char *program);

    // The notifier program the configuration names (STEP_NOTIFIER).
    static string notifierProgram();

    string endpoint;

  private:
    int _fd = -1;
    string _token;
};

#endif
