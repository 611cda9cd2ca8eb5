// The master keeps what the startd cannot: the end of a step's main task
// that outlived both its starter and the startd that started it.
//
// A restarted startd is no ancestor of the starters it adopted, so a task
// whose starter dies after the restart is handed to the nearest subreaper
// above it. The master makes itself that subreaper; its process manager
// reaps every process handed to it, and the keeper looks each one up in the
// main-task notes of the execute directory ("<EXECUTE>/<step>.task", the
// task's pid first). A task of a step the startd still knows of
// ("<step>.startd") gets its wait status appended to "<step>.exit" as the
// line "<pid> <wait status>", the file the step's recovering starter reads
// (coremz/runtime/TaskEnds.h). A starter started through its keeper
// (startd/StarterKeeper.h) has its processes kept there, whatever dies above
// it; what comes to the master is what no keeper holds: a starter started
// without one, or what is left of a step at the moment its keeper ends.
#ifndef MASTER_ORPHANKEEPER_H
#define MASTER_ORPHANKEEPER_H

#include <mutex>
#include <string>

class OrphanKeeper {
  public:
    // Makes this process the subreaper of its descendants and takes in
    // what its process manager reaps of them. False (logged) when the
    // kernel refuses.
    static bool install();
    // The execute directory the notes are looked up in (empty: none).
    static void setExecute(const std::string &dir);
    // pid, handed to this process, ended with waitStatus. Gives the id of
    // the step whose main task it was (its end then kept), else "".
    static std::string ended(int pid, int waitStatus);

  private:
    static std::mutex _m;
    static std::string _execute;
};

#endif
