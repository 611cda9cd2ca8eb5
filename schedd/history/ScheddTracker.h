// The job's monitor program and the job's state log. The program runs, as
// the job's owner, on a thread of its own for each state notifyUser acts
// on; what it writes is copied into the schedd's log. The state log gets one
// line per state change of a step whose environment asks for it. None of
// it keeps state of its own; the daemon forwards its tracker calls here.
#ifndef SCHEDD_SCHEDDTRACKER_H
#define SCHEDD_SCHEDDTRACKER_H

#include "coremz/runtime/string.h"

class ArgList;
class FileDesc;
class Process;
class ScheddStep;
class Step;

class ScheddTracker {
  public:
    // The monitor program: one thread and one child (as the job's owner)
    // per call; its output is copied into the log.
    static void invokeTracker(ScheddStep *record, int state);
    // The program's argument vector: program, step id, its argument, the
    // state's name, the completion code. 0, or -1 when one cannot be added.
    static int trackerArguments(Step *step, int state, ArgList &args);
    // The job's state log (the step's environment begins with
    // "GLOBUS_NOTIFY_USER=YES" and names the file in its second entry): one
    // line per state change, appended by a child running as the owner that
    // never follows a link.
    static void writeGlobusLogFile(ScheddStep *record, int state);
    // The log's code of a step state (1 pending, 2 active, 4 failed, 8 done,
    // 16 suspended).
    static int stateLogCode(int state);
    // Children of the schedd are reaped by the core's process manager: made
    // on first use.
    static void ensureProcessManager();
    // A started child's output (fds[2], its stdin and stdout pipes unused)
    // copied into the log under flags, after heading, until it closes;
    // the three descriptors are deleted and the child's end waited for.
    static void copyChildOutput(Process &proc, FileDesc *fds[3], int flags, const char *heading);

  private:
    static void trackerThread(void *request);
    static void trackerProcess(ScheddStep *record, const string &owner, const string &program,
                               ArgList &args);
};

#endif
