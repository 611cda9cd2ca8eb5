// The steps this startd runs, each under the starter process it started.
//
// A step is entered by its start order (with the job, the dispatch time
// and the schedd machine that gave it), which forks the starter:
//
//     <STARTER> -p 195 -c COMM [-C STARTER_COREDUMP_DIR]
//
// from an argument vector (never through a shell) with a fixed environment,
// standard input from /dev/null and every descriptor above 2 closed,
// through the step's keeper (StarterKeeper.h) when its program is there:
// the keeper is the startd's child and ends as its starter does, so a
// starter that ends is reaped through its keeper and its step forgotten.
#ifndef STARTD_STARTDSTEPS_H
#define STARTD_STARTDSTEPS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/runtime/string.h"

class Job;
class MzLimit;
class Status;

struct StartdStep {
    string id;
    int64_t dispatch_time = 0;
    string schedd;       // the machine whose start order it is
    Job *job = nullptr;  // referenced
    pid_t starter = -1;
    // The starter's keeper, this startd's child (-1: none; the starter is
    // then the child itself, or adopted).
    pid_t keeper = -1;
    bool job_sent = false;          // the starter has the step
    Status *last_status = nullptr;  // referenced; the last one relayed
    bool recovering = false;        // its starter runs with -r -s (StartdRecovery)
    // The starter outlived an earlier startd: it is no child of this one
    // and is watched through /proc (StartdRecovery).
    bool adopted = false;
    unsigned long long starter_ticks = 0;  // its start time (clock ticks after boot)
    bool usage_sent = false;               // its final usage went ahead of its final status
    // Its files go once its starter has ended (RmStartdFiles came after
    // its final status).
    bool files_go = false;
    // The schedd removed it: when its starter is still there at this time
    // (StarterEnd::nowMs), the startd ends it (StartdStarterEnd.h). 0: no
    // removal. Its record keeps it, on the wall clock, for a startd
    // started again.
    int64_t end_by_ms = 0;
    // When its starter was seen to end (clock ticks after boot; 0: not yet).
    unsigned long long ended_ticks = 0;
    // The starter a recovering starter replaced: the session of the
    // processes it left (StartdRecovery), its start and when it ended.
    pid_t earlier_starter = -1;
    unsigned long long earlier_starter_ticks = 0, earlier_ended_ticks = 0;
};

// A starter whose step was forgotten (KillStep) and that has not ended yet.
struct ForgottenStarter {
    pid_t pid = -1;
    // When one still there is ended with its tree (StarterEnd::nowMs; 0:
    // never). Kept in <EXECUTE>/<id>.killed, on the wall clock, for a
    // startd started again.
    int64_t end_by_ms = 0;
    unsigned long long ticks = 0;  // its start time (clock ticks after boot)
    // It outlived an earlier startd: no child of this one, watched through
    // /proc.
    bool adopted = false;
    pid_t keeper = -1;  // its keeper, this startd's child (-1: none)
    std::string id;     // the step it ran
};

// What an order finds.
enum StartdLookup { STEP_UNKNOWN = 0, STEP_FOUND = 1, STEP_STALE = -1, STEP_NOT_ITS_SCHEDD = -2 };

// Whether pid runs and is the process that started at startTicks (clock
// ticks after boot; 0: any); a zombie does not count (StartdRecovery.cpp).
bool same_process_alive(pid_t pid, unsigned long long startTicks);
// The state, session and start time (clock ticks after boot) of pid from
// /proc; false when there is no such process (StartdRecovery.cpp).
bool proc_stat(pid_t pid, char &state, pid_t &session, unsigned long long &startTicks);

class StartdSteps {
  public:
    StartdSteps() {}
    ~StartdSteps();
    StartdSteps(const StartdSteps &) = delete;
    StartdSteps &operator=(const StartdSteps &) = delete;

    // The command line of a starter.
    static std::vector<std::string> starterArgv(const std::string &program, const std::string &comm,
                                                const std::string &coreDir);
    // The environment every starter gets.
    static std::vector<std::string> starterEnvironment();
    // Forks and runs argv[0] with env; the child's pid, or -1 (errno set)
    // when the fork or the exec failed. With keptAt (the step's files,
    // <EXECUTE>/<step>) and a keeper's program, the child is the keeper
    // (its pid in keeper) and argv runs under it; the pid is argv's.
    static pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &keptAt = std::string(), pid_t *keeper = nullptr);
    // <EXECUTE>/<step>, the start of the step's files ("" when the step id
    // cannot name one).
    static std::string keptAt(const string &stepId);

    // Drops every step of job but the one of stepId (the starter runs the
    // first step of the job it gets); false when the job has no such step.
    static bool keepOnlyStep(Job *job, const string &stepId);

    // Enters the step and starts its starter. 1 when started; 0 when the
    // step runs here already under that dispatch (nothing is done); -1 when
    // it could not be started (logged), also for a step id that runs under
    // another dispatch and for a job that lacks the step.
    int start(Job *job, const string &stepId, int64_t dispatchTime, const string &schedd,
              const std::string &program, const std::string &comm, const std::string &coreDir);

    // The step of an order: STEP_FOUND (its starter's pid in starter),
    // STEP_UNKNOWN, STEP_STALE for another dispatch time, or
    // STEP_NOT_ITS_SCHEDD for an order from another machine than the one
    // that started it.
    int lookup(const string &stepId, int64_t dispatchTime, const string &from, pid_t &starter);
    // Signals the step's starter after lookup; the lookup's result.
    int signalStep(const string &stepId, int64_t dispatchTime, const string &from, int sig);
    // Forgets the step. Its starter is killed with SIGKILL when kill is
    // set; either way it is reaped when it ends, and one still there at
    // endByMs (when not 0) is ended with its tree.
    void forget(const string &stepId, bool kill = true, int64_t endByMs = 0);
    // The step was removed: its starter, when still there at endByMs, is
    // ended with its tree (an earlier time already set stays). False for a
    // step that does not run here under that dispatch.
    bool endStarterBy(const string &stepId, int64_t dispatchTime, int64_t endByMs);
    // Ends the starters of removed steps whose time has come (reap() calls
    // it); the steps are forgotten first. Their count.
    int endOverdueStarters();
    // Keeps the status as the step's last one (referenced).
    void setLastStatus(const string &stepId, Status *status);
    // RmStartdFiles for a step that may still run here: 1 when its final
    // status has come under that dispatch (its files go once its starter
    // has ended), 0 when the step does not run here, -1 when it still runs.
    int removeFilesAtEnd(const string &stepId, int64_t dispatchTime);
    // Notes that the step's final usage has gone to its schedd.
    void setUsageSent(const string &stepId);
    // The step's last status, referenced for the caller (null: none yet).
    Status *lastStatus(const string &stepId);
    // The step's wall-clock limit from its job (false when it has none).
    bool wallClockLimit(const string &stepId, int64_t &hard, int64_t &soft);

    // Whether pid is a starter this startd started, and its step.
    bool isStarter(pid_t pid);
    bool stepOfStarter(pid_t pid, StartdStep &copy);
    // The job for the starter's JobStepCmd, referenced for the caller
    // (null when pid runs no step); marks it sent.
    Job *jobForStarter(pid_t pid, string &stepId);
    // A copy of the step; false when unknown.
    bool find(const string &stepId, StartdStep &copy);

    // The step's starter and the uid of its job's owner; false when the
    // step does not run here or has no job.
    bool starterAndOwner(const string &stepId, pid_t &starter, int &ownerUid);

    // Reaps the starters that ended and forgets their steps; their pids.
    // Then ends the starters of removed steps whose time has come.
    std::vector<pid_t> reap();
    int count();
    // Ids of the running steps.
    std::vector<std::string> ids();
    // SIGTERM to every starter (the shut-down vacates its steps).
    void vacateAll();
    // sig to every starter; their count.
    int signalAll(int sig);

    // --- recovery and the step services (StartdRecovery.cpp) ---
    // A starter that had its step and ended (killed, or exited) before it
    // reported the step's end: a recovering starter (-r -s STEP) takes the
    // step over, once. True when
    // one was started for step (its pid replaces the dead one's).
    bool recoverStep(StartdStep &step, int waitStatus);
    // The job for a recovering starter's SendJobStep, referenced for the
    // caller: only for the step it recovers, else null.
    Job *jobForRecovery(pid_t pid, const string &stepId);
    // The step's statuses go to another schedd machine from now on.
    bool moveSchedd(const string &stepId, const string &schedd);
    // Adds seconds to the step's wall-clock limits (unset limits stay
    // unset); the new values. False for a step not run here.
    bool extendWallClock(const string &stepId, int64_t hard, int64_t soft, int64_t &newHard,
                         int64_t &newSoft);
    // The step's job CPU limit (false when it has none set).
    bool jobCpuLimit(const string &stepId, int64_t &hard, int64_t &soft);
    // Running steps with their starters: id -> pid.
    std::vector<std::pair<std::string, pid_t>> starters();
    // The pids of every step's starter.
    std::vector<pid_t> starterPids();
    // A step whose end its starter has reported while the starter still
    // cleans up: a start of it under another dispatch waits (at most ms)
    // for that starter to end. False when the step still runs here.
    bool awaitEnd(const string &stepId, int64_t dispatchTime, int ms);
    // Whether the step's starter has ended (its wait status in waitStatus);
    // called with _m held. An adopted starter that is gone counts as
    // exited when its step ended, else as killed.
    bool starterEnded(StartdStep &step, int &waitStatus);
    // The step's record beside its status file (<EXECUTE>/<id>.startd):
    // what a startd started again needs to take the step back. Called with
    // _m held.
    void saveRecord(StartdStep &step);
    // The step ended here: its record, its status file, its exit file and
    // the note of its main task's pid go.
    static void dropRecord(const string &stepId);
    // The last status relayed to the step's schedd, kept beside its record
    // (<EXECUTE>/<step id>.relayed, written whole and renamed into place)
    // so that a startd started again can send it once more: a startd that
    // adopts a starter asks the schedd that way whether it still holds the
    // step as running here. readRelayed gives it referenced, or null.
    static void saveRelayed(const string &stepId, Status *status);
    static Status *readRelayed(const string &stepId);
    // The startd is the subreaper of its starters' processes: one whose
    // parent died (a starter killed, or a task's own child left behind) is
    // reaped here when it ends, and its wait status is added to
    // <EXECUTE>/<id>.exit of its step ("<pid> <wait status>", a line per
    // process), where a recovering starter finds how the step's main task
    // ended. Called with _m held, from reap.
    void collectOrphans();
    // A startd started again takes back the steps of the records it finds:
    // a starter still alive is adopted, the step of one that is gone goes
    // to a recovering starter. The count taken back.
    int recoverRecords(const std::string &execute, const std::string &program,
                       const std::string &comm, const std::string &coreDir);
    // The record of a forgotten starter with a deadline (<EXECUTE>/<id>.killed),
    // and its removal once the starter is gone. Called with _m held.
    static void saveKilledRecord(ForgottenStarter &f);
    static void dropKilledRecord(const std::string &stepId);

  private:
    bool signalStarter(const StartdStep &step, int sig);
    std::mutex _m;
    std::map<std::string, StartdStep> _steps;
    // The starter command of the last start (the recovery uses it).
    std::string _program, _comm, _core_dir;
    // Forgotten starters not yet reaped.
    std::vector<ForgottenStarter> _forgotten;
    // Takes back the forgotten starters of <name>.killed records that
    // still run (recoverRecords); called with _m held.
    void recoverKilledRecord(const std::string &path);
};

#endif
