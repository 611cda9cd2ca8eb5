// The ends of steps' processes kept for a recovering starter.
//
// A step's main task notes its pid in "<EXECUTE>/<step>.task" before it
// runs the user's program; the startd keeps the step's record in
// "<EXECUTE>/<step>.startd" while the step runs here. A process that reaps
// a step's process its starter could not (the startd, a starter's keeper,
// the master) appends "<pid> <wait status>" to "<EXECUTE>/<step>.exit", one
// line per process, each in one write: several of them may add lines to
// the same file. The recovering starter reads how the main task ended
// there.
#ifndef COREMZ_RUNTIME_TASKENDS_H
#define COREMZ_RUNTIME_TASKENDS_H

#include <string>

class TaskEnds {
  public:
    // Whether the startd still knows of step (its record is a plain file).
    static bool stepKnown(const std::string &execute, const std::string &step);
    // The step whose main-task note names pid first and that the startd
    // still knows of; "" when none (or pid is not a task's, or execute is
    // empty).
    static std::string stepOfTask(const std::string &execute, int pid);
    // Appends the line of pid's end to the step's exit file (made 0600,
    // never through a link). False (errno set) when it cannot be written.
    static bool keep(const std::string &execute, const std::string &step, int pid, int waitStatus);
};

#endif
