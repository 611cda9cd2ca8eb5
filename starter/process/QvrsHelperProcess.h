// The Quiescor tools' helpers that come before the master task of a
// parallel step checkpointed with them: mz_qvrs-execute (process type 9)
// for a new start and mz_qvrs-restart (type 10) for a restart from the
// checkpoint. Each runs as the job owner from the checkpoint tool
// directory with no arguments but its name, /dev/null as input, and
// writes on its output the insert: one line that the master task's
// command line takes (the wrapper a new start runs the program under, or
// what the restarter gets as QVRS_INSERT). Its standard error is kept as
// the text of its failure.
//
// Its end is handled once both the child's end and the end of its output
// have been seen, whichever comes second, exactly once.
#ifndef STARTER_QVRSHELPERPROCESS_H
#define STARTER_QVRSHELPERPROCESS_H

#include "starter/process/StarterProcess.h"

class QvrsHelperProcess : public StarterProcess {
  public:
    enum { BUFFER_SIZE = 8192, STDERR_LIMIT = 65536 };
    QvrsHelperProcess(ProcessOwner *mgr, int type) : StarterProcess(mgr, type) {}
    ~QvrsHelperProcess() override;

    // Starts the tool of the type from tool_dir with env. 0, or -1 with
    // the reason in error (prefixed with prog, the program's name).
    int run(const char *prog, const string &tool_dir, char **env, string &error);
    // Reads the output to its end (blocking the starter), the first line
    // becoming the insert; the standard error is read alongside so the
    // tool never waits on it.
    void readPipe() override;
    // The insert, once the output has ended.
    const string &getQvrsInsert();
    // Takes what the tool left on its standard error and logs it (once).
    void reportStdErr();
    void dispatchEnd() override;

    const string &insert() const { return _insert; }
    const string &stdErrText() const { return _stderr_text; }
    bool eof() const { return _eof; }

    // Takes n bytes of output (the first line becomes the insert; the rest
    // is dropped); exposed for the tests.
    void takeOutput(const char *data, int n);

  private:
    void takeStdErr(bool to_end);
    void finish();
    int _err[2] = {-1, -1};
    string _stderr_text;
    string _insert;
    bool _have_insert = false;
    bool _eof = false;
    bool _terminated = false;
    bool _finished = false;
    bool _stderr_reported = false;
    char _buf[BUFFER_SIZE] = {};
    int _fill = 0;
};

#endif
