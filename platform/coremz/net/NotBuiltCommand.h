// The one answer to a command code whose handler is not built: the command
// table enters the code with the driver of a NotBuiltCommand, so that the
// sender is answered at once instead of waiting for its time-out.
//
// The transaction runs as its base says (the base's filter refuses senders
// the code does not admit, its start and end hooks run), then answers:
// what is left of the request's record is skipped, the answer is the
// integer -1 in a record of its own, and the connection goes on with the
// next command. The first request of each code logs
// "<program>: <name> (<code>) from <host>: not built yet; refused."; later
// ones of that code log under D_FULLDEBUG only.
//
// It is the command code's counterpart of MZ_NOT_BUILT
// (coremz/runtime/NotBuilt.h), which marks a body: that marker logs once
// per call site, this driver once per code. The daemons' command tables
// name these drivers (NotBuiltCommand, notBuiltDriver and the aliases
// built on them), so a grep for NotBuilt lists every code without a
// handler.
#ifndef COREMZ_NOTBUILTCOMMAND_H
#define COREMZ_NOTBUILTCOMMAND_H

#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/Thread.h"

class MzStream;
class TransAction;

// Skips the rest of the request's record and answers -1 in a record of its
// own; 1 when the answer was written.
int answerRefused(MzStream &stream);

// Logs the request of tx (once per code, see above) and answers it with
// answerRefused; the result flag is that of the answer.
void answerNotBuilt(TransAction &tx);

// Whether the handler runs holding the process-wide control.
enum NotBuiltControl { NOT_BUILT_HELD = 0, NOT_BUILT_RELEASED = 1 };

template <class Base, NotBuiltControl Control = NOT_BUILT_HELD>
class NotBuiltCommand : public Base {
  public:
    NotBuiltCommand(MzStream &stream, Machine *peer) : Base(stream, peer) {}
    void set_thread_control() override {
        if (Control == NOT_BUILT_RELEASED)
            Thread::loseControl();
        else
            Base::set_thread_control();
    }
    void do_command() override { answerNotBuilt(*this); }
};

// The driver to register for such a code.
template <class Base, NotBuiltControl Control = NOT_BUILT_HELD>
CommandDriverFn notBuiltDriver() {
    return &CommandDriver<NotBuiltCommand<Base, Control> >::run;
}

#endif
