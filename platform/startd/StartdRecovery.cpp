/*
 * Keeps on disk what a restarted startd needs to take back its running steps, and takes them back.
 * A step's .startd record lies beside its directory, with further files of the same base name.
 * recoverSteps leads to recoverRecords, which adopts a starter that still lives or starts a
 * recovering one through recoverStep; that one fetches its job through
 * SendJobStepInboundTransaction. confirmAdoptedSteps then sends kept statuses again. starterEnded
 * and collectOrphans find out how starters and their left-over processes ended. _m guards the step
 * table; recoverStep and recoverKilledRecord run with it already held.
 */
#include "startd/StartdRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <vector>

#include "coremz/runtime/ProcStat.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/spool/StatusFile.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ThreadPeerScope.h"
#include "startd/Startd.h"
#include "startd/StartdStarterEnd.h"
#include "startd/StartdSteps.h"

namespace {
// Names the reference jobForRecovery takes; SendJobStep adopts the job under the same label, and
// the two must agree.
const char *const recovery_label = "Job *StartdSteps::jobForRecovery(pid_t, const string&)";

// Names the reference a table entry holds on its job. read_record takes it, and each rel_ref for
// an entry's job has to use it.
const char *const record_label = "StartdSteps";

Step *first_step(Job *job) {
    if (!job) return nullptr;
    UiLink<Step> *cur = nullptr;
    return job->getFirstStep(cur);
}

// Version 2 adds the removal deadline; a version 1 record (of an earlier
// startd) has none.
enum { RECORD_VERSION_1 = 1, RECORD_VERSION = 2 };
// The starter's status file record of the step's state (the starter's
// status manager writes it at every change).
enum { STATUS_FILE_STEP_STATE = 31 };

// The removal deadline (StarterEnd::nowMs, a steady clock that a restart
// does not keep) as milliseconds of the wall clock, and back; 0 stays 0.
int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// With the steady clock at 10000 and the wall clock at 1000000, a deadline of 70000 is 60000 ms
// away and is stored as 1060000.
int64_t deadline_to_wall(int64_t steadyMs) {
    return steadyMs ? wall_ms() + (steadyMs - StarterEnd::nowMs()) : 0;
}
// The way back on another steady clock: 1060000 read when the wall clock shows 1040000 and the
// steady clock 500 has 20000 ms left and becomes 20500.
int64_t deadline_from_wall(int64_t wallMs) {
    if (!wallMs) return 0;
    // One that passed while no startd ran is due at once.
    const int64_t left = wallMs - wall_ms();
    const int64_t now = StarterEnd::nowMs();
    // A deadline that has passed becomes the present moment, or 1 if the clock shows 0, because 0
    // would read as no deadline at all.
    return left > 0 ? now + left : (now > 0 ? now : 1);
}

// Empty without a Startd object or for an id that stepDirectory rejects; callers take that as
// nothing to do. The names of the step's other files are made by cutting .startd off this path, so
// the suffix must stay the same everywhere.
std::string record_path(const string &stepId) {
    Startd *d = Startd::theStartd;
    string dir = d ? d->stepDirectory(stepId) : string();
    return dir.empty() ? std::string() : std::string(dir.data()) + ".startd";
}

// The children of this process, from every thread's list.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    // The kernel lists children by the thread that created them, so the main thread's list alone
    // would miss those started from other threads.
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A thread may end between readdir and this open; the stream then fails and adds nothing.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        for (long pid; in >> pid;) out.push_back(pid_t(pid));
    }
    closedir(d);
    return out;
}

// "<pid> <wait status>" in <EXECUTE>/<id>.exit, one line per process of the
// step that ended after its parent (the step's main task among them). Each
// line is appended in one write: the master appends the ends of tasks that
// outlived a starter this startd adopted the same way.
void write_exit(const string &stepId, pid_t pid, int waitStatus) {
    std::string path = record_path(stepId);
    if (path.empty()) return;
    path = path.substr(0, path.size() - strlen(".startd")) + ".exit";
    // The raw wait status is written and not the exit code, which keeps exits and signals apart:
    // exit code 3 is written as 768, death by SIGKILL as 9.
    std::string text = std::to_string(int(pid)) + " " + std::to_string(waitStatus) + "\n";
    // O_APPEND puts the line at the end even if another process has just added one, and O_NOFOLLOW
    // makes the open fail on a link of that name.
    FileDesc *fd =
        FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd && fd->write(text.data(), text.size()) == ssize_t(text.size());
    // Kept before delete, which may change errno.
    int err = errno;
    delete fd;
    if (!ok)
        dprintfx(D_ALWAYS, "Step %s: cannot write %s: %s\n", stepId.data(), path.c_str(),
                 strerror(err));
}

// The pid <EXECUTE>/<id>.task names first: the step's main task (0 if none).
pid_t noted_task(const string &stepId) {
    std::string path = record_path(stepId);
    if (path.empty()) return 0;
    path = path.substr(0, path.size() - strlen(".startd")) + ".task";
    std::ifstream in(path);
    long pid = 0;
    // A pid of 1 or less cannot be a step's task and counts as none, like a missing or unreadable
    // file.
    return (in >> pid) && pid > 1 ? pid_t(pid) : 0;
}

// The command name /proc gives pid (also a zombie's).
std::string command_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(int(pid)) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The one framed record a step's file holds.
bool read_framed_record(const std::string &path, std::string &framed) {
    FileDesc *fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd) return false;
    int r;
    {
        // The inner block ends the reader before the descriptor it reads from is deleted.
        FileRecordReader reader(fd);
        r = reader.next(framed);
    }
    delete fd;
    // Only a complete record counts; an empty file and a broken one both give false.
    return r == 1;
}

}  // namespace

// Leaves the three outputs untouched when the process cannot be read, so callers set them
// beforehand.
bool proc_stat(pid_t pid, char &state, pid_t &session, unsigned long long &startTicks) {
    ProcStat s;
    if (!readProcStat(pid, s)) return false;
    state = s.state;
    session = s.session;
    startTicks = s.starttime;
    return true;
}

// The start ticks guard against a reused pid: a record with pid 4711 and ticks 9000 does not match
// a process 4711 that started at 12000. Ticks of 0 were never learned, and then the pid alone
// decides. A zombie counts as ended.
bool same_process_alive(pid_t pid, unsigned long long startTicks) {
    char state = 0;
    pid_t session = 0;
    unsigned long long ticks = 0;
    if (pid <= 0 || !proc_stat(pid, state, session, ticks)) return false;
    if (state == 'Z' || state == 'X') return false;
    return startTicks == 0 || ticks == startTicks;
}

// Writes the whole record to a .new file and renames it over the old one, so a startd that dies
// midway leaves the old record or the new one, not a mixture. It has to be called again after each
// change that a restart must know of.
void StartdSteps::saveRecord(StartdStep &step) {
    std::string path = record_path(step.id);
    if (path.empty() || !step.job) return;
    // Learned once and kept in the step, so that later checks compare with the process first seen.
    // If the starter is already gone the ticks stay 0.
    if (step.starter_ticks == 0) {
        char state = 0;
        pid_t session = 0;
        proc_stat(step.starter, state, session, step.starter_ticks);
    }
    std::string tmp = path + ".new";
    FileDesc *fd =
        FileDesc::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (!fd) {
        dprintfx(D_ALWAYS, "Step %s: cannot write its record %s: %s\n", step.id.data(), tmp.c_str(),
                 strerror(errno));
        return;
    }
    int ok;
    {
        NoPeerScope scope;
        FileRecordStream out(fd);
        string id = step.id, schedd = step.schedd;
        int version = RECORD_VERSION, pid = int(step.starter), recovering = step.recovering;
        int64_t when = step.dispatch_time, end_by = deadline_to_wall(step.end_by_ms);
        uint64_t ticks = step.starter_ticks;
        Element *e = step.job;
        // read_record sets the same route flag before it decodes the job; writer and reader have
        // to agree on it.
        out.setRouteFlag(JOB_STEP_ROUTE_FLAG);
        // read_record takes these fields in the same order and with the same types. A new field
        // needs a new version number and a branch there, as end_by has, or records already on disk
        // become unreadable.
        ok = out.beginRecord() && out.route(version) && out.route(id) && out.route(when) &&
             out.route(schedd) && out.route(pid) && out.route(ticks) && out.route(recovering) &&
             out.route(end_by) && Element::route_encode(out, e) && out.endRecord();
        if (!ok) out.abandonRecord();
    }
    delete fd;
    // On a failure only the .new file is removed; an earlier record stays valid.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot write its record %s: %s\n", step.id.data(),
                 path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

// The base name of the step's files: /ex/s.0.startd gives /ex/s.0, to which .exit, .task and the
// others are added. An empty path stays empty, as substr would otherwise be given a wrong length.
std::string StartdSteps::keptAt(const string &stepId) {
    std::string path = record_path(stepId);
    return path.empty() ? path : path.substr(0, path.size() - strlen(".startd"));
}

// Removes the files of an ended run, the record first: if the startd dies in between,
// recoverRecords no longer finds the step. The .killed file is not touched, since it belongs to a
// forgotten starter and goes with dropKilledRecord.
void StartdSteps::dropRecord(const string &stepId) {
    std::string path = record_path(stepId);
    if (path.empty()) return;
    unlink(path.c_str());
    // The status file of a run that ended is of no use to a later one.
    std::string base = path.substr(0, path.size() - strlen(".startd"));
    unlink((base + ".status").c_str());
    unlink((base + ".exit").c_str());
    unlink((base + ".task").c_str());
    unlink((base + ".relayed").c_str());
}

// Written like the step's record, to .new and then renamed, so readRelayed after a restart does
// not meet half a status. confirmAdoptedSteps sends it to the schedd again.
void StartdSteps::saveRelayed(const string &stepId, Status *status) {
    std::string path = record_path(stepId);
    if (path.empty() || !status) return;
    path = path.substr(0, path.size() - strlen(".startd")) + ".relayed";
    std::string tmp = path + ".new";
    FileDesc *fd =
        FileDesc::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (!fd) {
        dprintfx(D_ALWAYS, "Step %s: cannot keep its last status in %s: %s\n", stepId.data(),
                 tmp.c_str(), strerror(errno));
        return;
    }
    int ok;
    {
        NoPeerScope scope;
        FileRecordStream out(fd);
        Element *e = status;
        out.setRouteFlag(SCHEDD_STATUS_ROUTE_FLAG);
        ok = out.beginRecord() && Element::route_encode(out, e) && out.endRecord();
        if (!ok) out.abandonRecord();
    }
    delete fd;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot keep its last status in %s: %s\n", stepId.data(),
                 path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

// The caller owns the reference that comes back and must release it under the label used here. A
// missing, damaged or undecodable file gives null.
Status *StartdSteps::readRelayed(const string &stepId) {
    std::string path = record_path(stepId);
    if (path.empty()) return nullptr;
    path = path.substr(0, path.size() - strlen(".startd")) + ".relayed";
    std::string framed;
    if (!read_framed_record(path, framed)) return nullptr;
    // The datum only points into framed, which therefore has to outlive the stream reading it.
    datum block{const_cast<char *>(framed.data()), static_cast<int>(framed.size())};
    NoPeerScope scope;
    MzStream in(&block, 1);
    in.setRouteFlag(SCHEDD_STATUS_ROUTE_FLAG);
    RefHolder<Status> status(new Status(), "Status *StartdSteps::readRelayed(const string&)");
    Element *e = status.get();
    // The decode has to fill the Status prepared here; if e points to another object afterwards,
    // the record is not accepted as a status.
    if (!Element::route_decode(in, e) || e != status.get()) {
        status.release();
        return nullptr;
    }
    return status.detach();
}

namespace {

// Reads a step record; the job comes referenced.
bool read_record(const std::string &path, StartdStep &step) {
    // step is filled only after everything has been read, including a job with a first step, so a
    // false return leaves it as it was.
    std::string framed;
    if (!read_framed_record(path, framed)) return false;
    datum block{const_cast<char *>(framed.data()), static_cast<int>(framed.size())};
    NoPeerScope scope;
    MzStream in(&block, 1);
    in.setRouteFlag(JOB_STEP_ROUTE_FLAG);
    int version = 0, pid = -1, recovering = 0;
    int64_t when = 0, end_by = 0;
    uint64_t ticks = 0;
    string id, schedd;
    // The version comes first because it decides what follows: a version 1 record has no end_by,
    // which then stays 0, meaning no deadline.
    if (!in.route(version) || (version != RECORD_VERSION && version != RECORD_VERSION_1) ||
        !in.route(id) || !in.route(when) || !in.route(schedd) || !in.route(pid) ||
        !in.route(ticks) || !in.route(recovering) ||
        (version == RECORD_VERSION && !in.route(end_by)))
        return false;
    RefHolder<Job> job(new Job(), record_label);
    Element *e = job.get();
    if (!Element::route_decode(in, e) || !first_step(job.get())) return false;
    step.id = id;
    step.dispatch_time = when;
    step.schedd = schedd;
    // The record keeps the reference (released with the same label).
    step.job = job.detach();
    step.starter = pid_t(pid);
    step.starter_ticks = ticks;
    step.recovering = recovering != 0;
    step.end_by_ms = deadline_from_wall(end_by);
    return true;
}

}  // namespace

namespace {

std::string killed_path(const std::string &stepId) {
    std::string path = record_path(string(stepId.c_str()));
    return path.empty() ? path : path.substr(0, path.size() - strlen(".startd")) + ".killed";
}

}  // namespace

// "<pid> <start ticks> <deadline, wall-clock ms>", written whole.
void StartdSteps::saveKilledRecord(ForgottenStarter &f) {
    std::string path = killed_path(f.id);
    // The record serves only to end the starter in time after a restart, so without a pid or a
    // deadline there is nothing worth keeping.
    if (path.empty() || f.pid <= 0 || !f.end_by_ms) return;
    if (f.ticks == 0) {
        char state = 0;
        pid_t session = 0;
        proc_stat(f.pid, state, session, f.ticks);
    }
    std::string tmp = path + ".new";
    FileDesc *fd = FileDesc::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) {
        dprintfx(D_ALWAYS, "Step %s: cannot write %s: %s\n", f.id.c_str(), tmp.c_str(),
                 strerror(errno));
        return;
    }
    // A starter 4711 begun at tick 9000 gives a line such as 4711 9000 1060000. The deadline is
    // converted because the steady clock's value means nothing to the next startd.
    std::string text = std::to_string(int(f.pid)) + " " + std::to_string(f.ticks) + " " +
                       std::to_string(deadline_to_wall(f.end_by_ms)) + "\n";
    bool ok = fd->write(text.data(), text.size()) == ssize_t(text.size());
    delete fd;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot write %s: %s\n", f.id.c_str(), path.c_str(),
                 strerror(errno));
        unlink(tmp.c_str());
    }
}

void StartdSteps::dropKilledRecord(const std::string &stepId) {
    std::string path = killed_path(stepId);
    if (!path.empty()) unlink(path.c_str());
}

// Adds to _forgotten without locking; recoverRecords calls it with _m held.
void StartdSteps::recoverKilledRecord(const std::string &path) {
    std::ifstream in(path);
    long pid = -1;
    unsigned long long ticks = 0;
    long long wall = 0;
    // The step id is not in the text but comes from the file's name: /ex/s.0.killed gives s.0.
    const std::string name = path.substr(path.rfind('/') + 1);
    ForgottenStarter f;
    f.id = name.substr(0, name.size() - strlen(".killed"));
    if (!(in >> pid >> ticks >> wall) || pid <= 0 || wall <= 0 ||
        record_path(string(f.id.c_str())).empty()) {
        dprintfx(D_ALWAYS, "The record %s cannot be read; it is removed.\n", path.c_str());
        unlink(path.c_str());
        return;
    }
    // The starter has ended, or its pid now belongs to a process with other start ticks, which
    // must not be ended in its place.
    if (!same_process_alive(pid_t(pid), ticks)) {
        unlink(path.c_str());
        return;
    }
    f.pid = pid_t(pid);
    f.ticks = ticks;
    f.adopted = true;
    f.end_by_ms = deadline_from_wall(wall);
    _forgotten.push_back(f);
    dprintfx(D_ALWAYS,
             "Step %s was killed, and its starter %d outlived the earlier startd; it is ended "
             "if still there at its deadline.\n",
             f.id.c_str(), int(f.pid));
}

// Returns how many steps were taken back, whether their starters were adopted or replaced. Without
// EXECUTE, or if it cannot be opened, that is 0.
int StartdSteps::recoverRecords(const std::string &execute, const std::string &program,
                                const std::string &comm, const std::string &coreDir) {
    if (execute.empty()) return 0;
    DIR *dir = opendir(execute.c_str());
    if (!dir) return 0;
    // The names are gathered before anything is recovered, since recovery creates and removes
    // files in this very directory and readdir makes no promise about entries that change
    // meanwhile.
    std::vector<std::string> names, killed;
    while (struct dirent *de = readdir(dir)) {
        std::string n = de->d_name;
        static const std::string suffix = ".startd", killed_suffix = ".killed";
        // A left-over s.0.startd.new does not end in the suffix and is passed over, and so is a
        // file that consists of the suffix alone.
        if (n.size() > suffix.size() && n[0] != '.' &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
        if (n.size() > killed_suffix.size() && n[0] != '.' &&
            n.compare(n.size() - killed_suffix.size(), killed_suffix.size(), killed_suffix) == 0)
            killed.push_back(n);
    }
    closedir(dir);
    int taken = 0;
    std::lock_guard<std::mutex> l(_m);
    for (const std::string &n : killed) recoverKilledRecord(execute + "/" + n);
    // Has to be set before the loop below, because recoverStep starts nothing while _program is
    // empty. An empty program leaves the earlier values alone.
    if (!program.empty()) {
        _program = program;
        _comm = comm;
        _core_dir = coreDir;
    }
    for (const std::string &n : names) {
        std::string path = execute + "/" + n;
        StartdStep step;
        // The file's name must match the id inside it: later writes and removals derive the path
        // from the id and would otherwise hit another file. An id already in the table keeps its
        // entry.
        if (!read_record(path, step) || n != std::string(step.id.data()) + ".startd" ||
            _steps.count(step.id.data())) {
            dprintfx(D_ALWAYS, "The step record %s cannot be read; it is left alone.\n",
                     path.c_str());
            // A record refused for its name or as a duplicate was read in full, so the job
            // reference it took is given back.
            if (step.job) step.job->rel_ref(record_label);
            continue;
        }
        if (same_process_alive(step.starter, step.starter_ticks)) {
            // A later end of this starter cannot be seen with waitpid, as another process started
            // it; adopted makes starterEnded watch /proc. job_sent is set so that recoverStep can
            // replace the starter if it dies before the step's end.
            step.adopted = true;
            step.job_sent = true;
            _steps[step.id.data()] = step;
            dprintfx(D_ALWAYS, "Step %s: its starter %d outlived the earlier startd; adopted.\n",
                     step.id.data(), int(step.starter));
            taken++;
            continue;
        }
        // The starter is gone and no end of the step reached this startd:
        // a recovering starter finds out from the status file what became
        // of it and reports its end.
        int saved = -1;
        StatusFile status(execute.c_str(), step.id);
        status.restore(STATUS_FILE_STEP_STATE, saved);
        dprintfx(D_ALWAYS,
                 "Step %s: its starter %d ended while no startd ran (last state %d in its status "
                 "file).\n",
                 step.id.data(), int(step.starter), saved);
        // recoverStep turns down a step whose job was not sent or that is already recovering.
        // Resetting both gives a step another try when its recovering starter died along with the
        // earlier startd.
        step.job_sent = true;
        step.recovering = false;
        step.adopted = false;
        // Entered before recoverStep is called, which changes the entry itself; changes to the
        // local copy would be lost.
        _steps[step.id.data()] = step;
        auto it = _steps.find(step.id.data());
        // How the starter ended is not known. SIGKILL as a raw wait status reads as death by that
        // signal, and recoverStep uses it for its log line only.
        if (recoverStep(it->second, SIGKILL)) {
            taken++;
            continue;
        }
        dprintfx(D_ALWAYS, "Step %s: no starter can recover it; it is forgotten.\n",
                 step.id.data());
        if (it->second.job) it->second.job->rel_ref(record_label);
        _steps.erase(it);
    }
    return taken;
}

// True once the starter has ended, with waitStatus filled in. Depending on who can collect that
// status there are three ways: through the keeper, through /proc for an adopted starter, or
// directly for a child of this process.
bool StartdSteps::starterEnded(StartdStep &step, int &waitStatus) {
    if (step.starter <= 0) return false;
    if (step.keeper > 0) {
        // The keeper ends with its starter's own wait status.
        pid_t r = waitpid(step.keeper, &waitStatus, WNOHANG);
        // 0 means the keeper still runs, and an error such as an interrupted call is left to the
        // next round. ECHILD goes on: there is no such child any more, so its status cannot be
        // had.
        if (r == 0 || (r < 0 && errno != ECHILD)) return false;
        pid_t keeper = step.keeper;
        step.keeper = -1;
        if (r < 0 || !same_process_alive(step.starter, step.starter_ticks)) {
            // The status is lost, so the end is taken as a death by SIGKILL.
            if (r < 0) waitStatus = SIGKILL;
            return true;
        }
        // The keeper was ended and its starter runs on: it is watched
        // through /proc from now on.
        dprintfx(D_ALWAYS,
                 "Step %s: the keeper %d of its starter %d ended (%d); the starter is watched.\n",
                 step.id.data(), int(keeper), int(step.starter), waitStatus);
        // With keeper at -1 and adopted set, later calls go on to the /proc check below.
        step.adopted = true;
        return false;
    }
    // A starter that still runs gives 0 and an error gives -1; neither equals the pid, so both
    // count as not ended yet.
    if (!step.adopted) return waitpid(step.starter, &waitStatus, WNOHANG) == step.starter;
    if (same_process_alive(step.starter, step.starter_ticks)) return false;
    // Its wait status went to another parent: an adopted starter whose
    // step ended exited, one whose step had not was cut short.
    bool ended = step.last_status && step.last_status->isTerminated();
    waitStatus = ended ? 0 : SIGKILL;
    // Another call would now go to waitpid, which has no such child, so the end is reported once.
    step.adopted = false;
    return true;
}

// Collects zombies that came to this process when their parent died (recoverSteps makes it the
// subreaper) without taking a status somebody else waits for. It walks _steps and _forgotten
// without locking, so the caller must hold _m.
void StartdSteps::collectOrphans() {
    static const pid_t own_session = getsid(0);
    std::set<pid_t> starters;
    // Starters and keepers are left to the code that waits for them, forgotten ones too; the -1 of
    // an absent keeper matches no child.
    for (auto &f : _forgotten) starters.insert({f.pid, f.keeper});
    for (auto &e : _steps) starters.insert({e.second.starter, e.second.keeper});
    // The command name of the starters this startd runs (the kernel keeps
    // 15 characters of it).
    std::string starter_command;
    // The path is cut down to what /proc shows: /opt/very_long_starter becomes very_long_start.
    if (!_program.empty()) starter_command = _program.substr(_program.rfind('/') + 1).substr(0, 15);
    for (pid_t pid : own_children()) {
        if (starters.count(pid)) continue;
        char state = 0;
        pid_t session = 0;
        unsigned long long ticks = 0;
        // What the startd runs itself is in the startd's session: reaped
        // where it is waited for.
        if (!proc_stat(pid, state, session, ticks) || state != 'Z' || session == own_session)
            continue;
        // A starter leads its session, and so does a process of a step
        // that called setsid (the step's main task, or one that left it):
        // only the starters are left to whoever waits for them.
        const StartdStep *of = nullptr;
        if (session == pid) {
            // The noted task is looked for first, so a main task that leads its own session is
            // recognized even while it still bears the starter's command name.
            for (auto &e : _steps)
                if (noted_task(e.second.id) == pid) of = &e.second;
            if (!of && (starter_command.empty() || command_of(pid) == starter_command)) continue;
        }
        int waitStatus = 0;
        // If another thread has collected the process in the meantime, the result is not pid and
        // there is nothing to note.
        if (waitpid(pid, &waitStatus, WNOHANG) != pid) continue;
        // A starter's pid is also the number of its session, which leads from the process to its
        // step. earlier_starter covers processes of the starter that the recovering one replaced.
        for (auto &e : _steps)
            if (!of && session > 1 &&
                (e.second.starter == session || e.second.earlier_starter == session))
                of = &e.second;
        if (!of) {
            dprintfx(D_FULLDEBUG, "Process %d of session %d ended after its parent (%d).\n",
                     int(pid), int(session), waitStatus);
            continue;
        }
        dprintfx(D_ALWAYS,
                 "Step %s: process %d of the session of starter %d ended after its parent (%s "
                 "%d).\n",
                 of->id.data(), int(pid), int(session), WIFEXITED(waitStatus) ? "status" : "signal",
                 WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
        write_exit(of->id, pid, waitStatus);
    }
}

// Starts a starter with -r and -s in place of one that ended before the step's end was reported;
// true means the step goes on under the new one. On false the entry is unchanged and the caller
// has to deal with the end.
bool StartdSteps::recoverStep(StartdStep &step, int waitStatus) {
    // Called with _m held, from reap.
    // Also a starter that exited with the step's end unreported (one that
    // gave up sending its final status): what became of the step is in
    // its status file, not guessed here.
    if (!step.job_sent || step.recovering || !step.job) return false;
    // The end of the step is already known, so there is nothing left to find out.
    if (step.last_status && step.last_status->isTerminated()) return false;
    Startd *d = Startd::theStartd;
    if (d && d->shuttingDown()) return false;
    if (_program.empty()) return false;
    std::vector<std::string> argv = starterArgv(_program, _comm, _core_dir);
    argv.push_back("-r");
    argv.push_back("-s");
    argv.push_back(step.id.data());
    pid_t keeper = -1;
    pid_t pid = spawn(argv, starterEnvironment(), keptAt(step.id), &keeper);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot start a recovering starter: %s\n", step.id.data(),
                 strerror(errno));
        return false;
    }
    if (WIFSIGNALED(waitStatus))
        dprintfx(
            D_ALWAYS,
            "Step %s: its starter %d was killed by signal %d; recovering starter %d started.\n",
            step.id.data(), int(step.starter), WTERMSIG(waitStatus), int(pid));
    else
        dprintfx(D_ALWAYS,
                 "Step %s: its starter %d ended (status %d) before it reported the step's end; "
                 "recovering starter %d started.\n",
                 step.id.data(), int(step.starter), WEXITSTATUS(waitStatus), int(pid));
    // The old starter's pid is kept because collectOrphans matches the processes of its session by
    // it; they can still end after the new starter runs.
    step.earlier_starter = step.starter;
    step.earlier_starter_ticks = step.starter_ticks;
    step.earlier_ended_ticks = step.ended_ticks ? step.ended_ticks : StarterEnd::nowTicks();
    step.ended_ticks = 0;
    step.starter = pid;
    step.keeper = keeper;
    // The old starter's ticks would make same_process_alive take the new pid for a stranger. What
    // is still 0 after this is read by saveRecord.
    step.starter_ticks = 0;
    if (keeper > 0) {
        char state = 0;
        pid_t session = 0;
        proc_stat(pid, state, session, step.starter_ticks);
    }
    step.adopted = false;
    // While this is set recoverStep refuses the step, so a recovering starter that dies too is not
    // replaced over and over.
    step.recovering = true;
    // Stays false until jobForRecovery hands the job out; until then starters() does not list this
    // starter.
    step.job_sent = false;
    // Written at once, so that a restart looks for the new pid and not for the starter that is
    // gone.
    saveRecord(step);
    return true;
}

// Gives the job only to the very pid started to recover this step; any other caller gets null. The
// reference is taken under _m, so the job survives if the entry goes meanwhile, and the caller
// must release it under recovery_label.
Job *StartdSteps::jobForRecovery(pid_t pid, const string &stepId) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || it->second.starter != pid || !it->second.recovering ||
        !it->second.job)
        return nullptr;
    it->second.job_sent = true;
    it->second.job->get_ref(recovery_label);
    return it->second.job;
}

// Saved with the change, or a restarted startd would send the step's statuses to the former
// schedd.
bool StartdSteps::moveSchedd(const string &stepId, const string &schedd) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return false;
    it->second.schedd = schedd;
    saveRecord(it->second);
    return true;
}

// hard and soft are amounts to add, and the new limits come back in newHard and newSoft. The job
// in the table is changed, so a later recovering starter gets the extended limits with it.
bool StartdSteps::extendWallClock(const string &stepId, int64_t hard, int64_t soft,
                                  int64_t &newHard, int64_t &newSoft) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    Step *st = it == _steps.end() ? nullptr : first_step(it->second.job);
    if (!st) return false;
    MzLimit &w = st->editStepVars().wall_clock_limit;
    // Only a limit above 0 is extended: with hard 3600, soft 0 and 600 added to each, the result
    // is 4200 and 0.
    if (w._hard > 0) w._hard += hard;
    if (w._soft > 0) w._soft += soft;
    newHard = w._hard;
    newSoft = w._soft;
    saveRecord(it->second);
    return true;
}

// False also for a step that has neither limit, so true means at least one of the two values is
// above 0.
bool StartdSteps::jobCpuLimit(const string &stepId, int64_t &hard, int64_t &soft) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    Step *st = it == _steps.end() ? nullptr : first_step(it->second.job);
    if (!st) return false;
    hard = st->stepVars().job_cpu_limit._hard;
    soft = st->stepVars().job_cpu_limit._soft;
    return hard > 0 || soft > 0;
}

// Leaves out starters that have not been given their job yet; starterPids lists those as well.
std::vector<std::pair<std::string, pid_t>> StartdSteps::starters() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::pair<std::string, pid_t>> v;
    for (auto &p : _steps)
        if (p.second.starter > 0 && p.second.job_sent) v.emplace_back(p.first, p.second.starter);
    return v;
}

// The exchange runs in four parts: the starter sends the step id, gets 1 or 0 for whether it may
// have the job, gets the job in a second record, and confirms with 1.
void SendJobStepInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "SendJobStep: the step id from starter %d cannot be read.\n",
                 int(_starter));
        _result = 0;
        return;
    }
    s.skiprecord();
    Startd *d = Startd::theStartd;
    RefHolder<Job> job = RefHolder<Job>::adopt(
        d ? d->steps().jobForRecovery(_starter, id) : nullptr, recovery_label);
    int found = job ? 1 : 0;
    if (!job)
        dprintfx(D_ALWAYS | D_SECURITY,
                 "SendJobStep: starter %d asks for step %s, which it does not recover; refused.\n",
                 int(_starter), id.data());
    // This int goes out ahead of the job, so a starter that is refused knows that no second record
    // follows.
    s.encode();
    _result = s.route(found) && s.endofrecord(1);
    if (!job || !_result) {
        job.release();
        s.decode();
        return;
    }
    s.setRouteFlag(SEND_JOB_STEP_ROUTE_FLAG);
    Element *e = job.get();
    _result = Element::route_encode(s, e) && s.endofrecord(1);
    // Released before the confirmation is awaited, so a slow starter does not keep the job alive.
    job.release();
    s.decode();
    int ack = 0;
    if (_result) _result = s.skiprecord() && s.route(ack);
    // ack starts as 0, so a job that could not be sent and a confirmation that never came end in
    // the same message.
    if (!_result || ack != 1)
        dprintfx(D_ALWAYS, "SendJobStep: the recovering starter %d did not take step %s.\n",
                 int(_starter), id.data());
    else
        dprintfx(D_ALWAYS, "SendJobStep: step %s went to its recovering starter %d.\n", id.data(),
                 int(_starter));
}

void Startd::recoverSteps() {
    // The processes of a starter that dies come to the startd, which
    // collects how they ended for the step's recovering starter.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        dprintfx(D_ALWAYS, "%s: cannot become the subreaper of its starters' processes: %s\n",
                 myName(), strerror(errno));
    std::string program, core;
    {
        // The settings are copied out and the lock is dropped before the long work on the records
        // begins.
        std::lock_guard<std::mutex> l(_settings_mutex);
        program = _settings.starter.data();
        core = _settings.starter_core.data();
    }
    // A program that is not an absolute path is treated as none: running starters are still
    // adopted, but recoverStep cannot start new ones.
    if (!program.empty() && program[0] != '/') program.clear();
    string execute = theConfig ? theConfig->param_string("EXECUTE") : string();
    int n = _steps.recoverRecords(execute.data(), program, _comm.data(), core);
    if (n > 0) dprintfx(D_ALWAYS, "%s: %d step(s) of an earlier startd taken back.\n", myName(), n);
}

// Has to run after recoverSteps, as it acts on the steps marked adopted there.
void Startd::confirmAdoptedSteps() {
    for (const std::string &id : _steps.ids()) {
        StartdStep step;
        if (!_steps.find(string(id.c_str()), step) || !step.adopted) continue;
        // None kept: its schedd has seen nothing of it run.
        RefHolder<Status> last = RefHolder<Status>::adopt(
            StartdSteps::readRelayed(step.id), "Status *StartdSteps::readRelayed(const string&)");
        if (!last) continue;
        // A status that already ends the step is neither set nor sent here.
        if (!last->isTerminated()) {
            // Puts back what the restart lost: starterEnded and recoverStep judge by the last
            // status whether the step had ended.
            _steps.setLastStatus(step.id, last.get());
            dprintfx(D_ALWAYS, "Step %s: its last status (%s) goes to the schedd on %s again.\n",
                     step.id.data(), last->stateName(), step.schedd.data());
            RefHolder<MachineQueue> q = scheddQueue(step.schedd);
            q->enQueue(
                new ScheddStatusOutboundTransaction(step.id, step.dispatch_time, last.get(), true),
                nullptr);
        }
        last.release();
    }
}

// Optional hook that endUnheldStep asks; true keeps the step running, and null means no step is
// kept this way.
bool (*Startd::keepUnheldStep)(const string &) = nullptr;

void Startd::endUnheldStep(const string &stepId, int64_t dispatchTime) {
    StartdStep step;
    // The dispatch time must match, so that word about an earlier dispatch does not end a newer
    // run of the same step.
    if (!_steps.find(stepId, step) || step.dispatch_time != dispatchTime) return;
    if (keepUnheldStep && keepUnheldStep(stepId)) return;
    // Passes the step's own schedd, since signalStep takes a signal only in the name of the schedd
    // that started the step.
    if (_steps.signalStep(stepId, dispatchTime, step.schedd, SIGINT) != STEP_FOUND) return;
    dprintfx(D_ALWAYS,
             "Step %s: the schedd on %s does not hold it as running here; it is ended (signal %d "
             "to its starter).\n",
             stepId.data(), step.schedd.data(), SIGINT);
    // The same deadline as after a removal order, in case the starter does not react to the
    // signal.
    _steps.endStarterBy(stepId, dispatchTime,
                        StarterEnd::nowMs() + int64_t(StarterEnd::waitSeconds()) * 1000);
}

std::vector<pid_t> StartdSteps::starterPids() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<pid_t> v;
    for (auto &p : _steps)
        if (p.second.starter > 0) v.push_back(p.second.starter);
    return v;
}

// Waits until the step's entry is gone or is already the one of dispatchTime. An entry of another
// dispatch whose last status is not terminated gives false at once, because waiting would not end
// it.
bool StartdSteps::awaitEnd(const string &stepId, int64_t dispatchTime, int ms) {
    for (int waited = 0;; waited += 100) {
        {
            std::lock_guard<std::mutex> l(_m);
            auto it = _steps.find(stepId.data());
            if (it == _steps.end() || it->second.dispatch_time == dispatchTime) return true;
            if (!it->second.last_status || !it->second.last_status->isTerminated()) return false;
        }
        // Tested after the table, so even an ms of 0 gets one look. With 250 the table is looked
        // at after 0, 100, 200 and 300 ms before it gives up.
        if (waited >= ms) return false;
        // Called outside the block that holds _m: the entry can go only if other code may change
        // the table, and an ended starter has to be reaped for that.
        if (Startd *d = Startd::theStartd) d->reapStarters();
        usleep(100000);
    }
}
