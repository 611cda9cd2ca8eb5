// The end of a removed step's starter that does not end by itself.
//
// The schedd's removal of a step reaches its starter as a signal (RemoveStep
// 53: SIGINT; KillStep 161: SIGQUIT). A starter that works ends the step's
// processes within its termination wait (STARTER_TERMINATE_WAIT seconds, 120
// by default) and reports. A starter that hangs never does, and the schedd
// removes the step by force after twice that wait; its processes would run
// on. So once twice that wait has passed after the order and the starter is
// still there, the startd forgets the step (no recovering starter takes it
// over) and kills the starter with every process of its tree: its
// descendants, and the processes of every session and process group that
// one of them leads (the starter leads its own session; the step's
// processes lead their groups in it), including those that have left the
// tree since. The deadline outlives a startd started again: a removed
// step's record keeps it, and a killed step, forgotten at once, leaves
// <EXECUTE>/<id>.killed (its starter's pid, start time and deadline) until
// its starter is gone.
#ifndef STARTD_STARTDSTARTEREND_H
#define STARTD_STARTDSTARTEREND_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

class StarterEnd {
  public:
    // Seconds after a removal order until the startd ends a starter that
    // is still there: twice STARTER_TERMINATE_WAIT.
    static int waitSeconds();
    // Milliseconds of a steady clock, for the deadlines.
    static int64_t nowMs();

    // The live processes of starter's tree (the starter first when it
    // lives), never this process. leaders gathers the pids whose sessions
    // and groups belong to the tree; a later call with the same set also
    // finds what is left of the tree once the starter is gone.
    static std::vector<pid_t> treeOf(pid_t starter, std::set<pid_t> &leaders);
    // Clock ticks after boot now, as /proc/<pid>/stat gives a process's
    // start (rounded up).
    static unsigned long long nowTicks();
    // Whether pid names a process other than the one that started at
    // startTicks (0: unknown, so any process that has the pid): the pid was
    // given again.
    static bool pidTaken(pid_t pid, unsigned long long startTicks);
    // Kills starter and its tree with SIGKILL, again while new members
    // show up (a bounded number of rounds). The number of processes killed.
    // startTicks: the starter's start (0: it is this process's unreaped
    // child); nothing is killed when its pid has been given to another.
    static int endTree(pid_t starter, unsigned long long startTicks = 0);
    // Kills with SIGKILL what is left of the step of a starter that has
    // ended and been reaped: the processes of the session and the groups it
    // led, never a process that has its pid now nor anything when the pid
    // has been given again (startTicks: the starter's start, 0 when not
    // known), and none started after endedTicks (when the starter was seen
    // to end; 0: not known). The number killed.
    static int endLeftovers(pid_t endedStarter, unsigned long long startTicks = 0,
                            unsigned long long endedTicks = 0);
};

#endif
