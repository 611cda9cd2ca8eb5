// The order that tells a step's schedd the step will not run (code 65).
// It copies the step id and the step's messages when it is built and holds
// no reference on the step, so it sends the messages as they were then even
// when the step changed or went away before the order was sent.
#ifndef CM_JOBNOTRUNCOMMAND_H
#define CM_JOBNOTRUNCOMMAND_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class cmStep;

class JobNotRunCommand : public OutboundTransAction {
  public:
    explicit JobNotRunCommand(cmStep *step);
    // For a step the negotiator did not take in: its id and the text.
    JobNotRunCommand(const string &step_id, const string &messages);

    // The step id and the messages, then the end of the record; the schedd
    // answers an XDR int, and anything but 1 fails the order.
    void do_command() override;
    // A send that failed on the way is repeated while the schedd is marked
    // up; a refusal (an intact answer other than 1) is logged and dropped
    // (ScheddOrderRetry).
    int reInit(int retryCount) override;
    int ack() const { return _ack; }

    const string &stepId() const { return _step_id; }
    const string &messages() const { return _messages; }

  private:
    string _step_id;
    string _messages;
    int _ack = -1;
    bool _refused = false;
};

#endif
