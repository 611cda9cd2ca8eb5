// A submitted job's spool files as they arrive (its staged executables and
// the user's job command file), and what becomes of a job whose delegated
// credentials do not arrive or that cannot run. The daemon owns one and
// forwards its calls here; the syncs of the files are in ScheddIntake.h.
#ifndef SCHEDD_SCHEDDJOBFILES_H
#define SCHEDD_SCHEDDJOBFILES_H

#include "coremz/runtime/string.h"

class FileDesc;
class Job;
class MzNetProcess;
class MzStream;
class ScheddRegistry;
class ScheddSpoolAccess;

class ScheddJobFiles {
  public:
    // process: the daemon's, for its program name; registry: where a job's
    // step records are found; spool: the job queue a held job is stored in.
    ScheddJobFiles(MzNetProcess &process, ScheddRegistry &registry, ScheddSpoolAccess &spool)
        : _process(process), _registry(registry), _spool(spool) {}

    // The job's staged executables into "job%06d.ickpt.%d" (received as
    // ".tmp" and renamed when complete); 1 when all arrived, 0 otherwise
    // (nothing of this call is left then).
    int receiveSubmitExecutables(MzStream &stream, Job *job);
    static FileDesc *initReceiveSubmitExecutable(int key, int index, string &tmpName,
                                                 string &finalName);
    // The user's job command file into "job%06d.jcf"; 1 received, 0 not.
    int receiveSubmitUsersJCF(MzStream &stream, Job *job);
    static FileDesc *initReceiveSubmitUsersJCF(int key, string &name);
    // A job whose delegated credentials did not arrive: every step on user
    // hold, the job queue updated, mail to the owner (and the first time to
    // the administrators).
    void putJobOnUserHold(Job *job);
    // An interactive job that cannot run: every step Not Run with message.
    void dontRun(Job *job, string &message);

  private:
    MzNetProcess &_process;
    ScheddRegistry &_registry;
    ScheddSpoolAccess &_spool;
    // Delegated-credential failures since start.
    unsigned _delegated_failures = 0;
};

#endif
