// A failing spool, a service of the schedd's daemon object
// (QdDaemon::spoolFailure): the first failed access of a spool queue marks
// it, mails the administrators and drains the schedd; at every
// SCHEDD_INTERVAL tick, once every spool queue works again, the
// administrators get a second mail and the schedd is resumed, unless an
// administrator drained it.
#ifndef SCHEDD_SCHEDDSPOOLFAILURE_H
#define SCHEDD_SCHEDDSPOOLFAILURE_H

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class QdDaemon;

class ScheddSpoolFailure {
  public:
    explicit ScheddSpoolFailure(QdDaemon *daemon);
    ScheddSpoolFailure(const ScheddSpoolFailure &) = delete;
    ScheddSpoolFailure &operator=(const ScheddSpoolFailure &) = delete;

    // A spool access failed in function on path: the first failure (of a
    // schedd not drained already) mails and drains; later ones only log.
    void failed(const char *function, const char *path);
    // Notices when every queue works again: mails and resumes unless an
    // administrator drained the schedd.
    void check();

    static void sendFailureMail(const char *path, const char *function);
    static void sendRecoveryMail(const char *path);

    // Under lock: the mark of a failed spool access and its path.
    char marked = 0;
    string failedPath;
    Semaphore lock;
    // An administrator drained the schedd (set by the drain command, clear
    // for the drain of a failed spool): the recovery does not resume it.
    char drainedBefore = 0;

  private:
    QdDaemon *_d;
};

#endif
