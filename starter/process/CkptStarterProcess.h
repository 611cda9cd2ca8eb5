// The checkpoint starter (process type 7): the checkpoint program, run as
// the job owner, writes a 16-byte result header on its pipe (four native
// ints: return code, primary error, first and second secondary error),
// then a message. Its end is handled once both the child's end and the end
// of its pipe have been seen.
#ifndef STARTER_CKPTSTARTERPROCESS_H
#define STARTER_CKPTSTARTERPROCESS_H

#include "starter/process/StarterProcess.h"

class CkptStarterProcess : public StarterProcess {
  public:
    enum { HEADER_SIZE = 16, MESSAGE_SIZE = 8192 };
    CkptStarterProcess(ProcessOwner *mgr) : StarterProcess(mgr, CKPT_STARTER) {}
    void readPipe() override;
    void dispatchEnd() override;

    // Takes n bytes that arrived on the pipe (0 at its end, -1 for a read
    // error): the header first, then the message.
    void take(const char *data, int n);

    int return_code = -1;
    int primary_error = 0;
    int secondary_error = 0;
    int secondary_error2 = 0;
    string message;
    int header_complete() const { return _header_bytes == HEADER_SIZE; }
    bool pipe_finished() const { return _pipe_finished; }

  private:
    void endOfPipe();
    unsigned char _header[HEADER_SIZE] = {};
    int _header_bytes = 0;
    bool _pipe_finished = false;
    bool _terminated = false;
};

#endif
