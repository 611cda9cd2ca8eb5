// The master's mail to the administrators (ADMIN_FILE's administrators):
// the obituary of a daemon that died, with the last lines of its log
// (PublishObituaries, Lines), a daemon over its restarts per hour, and the
// master's own problems with the last lines of the master's log.
#ifndef MASTER_ADMINMAIL_H
#define MASTER_ADMINMAIL_H

#include "coremz/runtime/string.h"

class MasterContext;

class AdminMail {
  public:
    explicit AdminMail(MasterContext *master) : _m(master) {}

    // status is the daemon's wait status; the settings are read under the
    // configuration's read lock.
    void obituary(int status, const char *name, const char *program, const char *log);
    void mail_exceeded_restarts_per_hour(const char *name);
    // text, and the last lines of the master's log when lines > 0.
    void mail_to_admin(const char *subject, const string &text, int lines);

  private:
    void obituaryMail(int status, const char *name, const char *program, const char *log);

    MasterContext *_m;
};

#endif
