// Job mail: what the owner (or the step's notify user) is told when a step
// reaches an end state, as the step's notification setting asks; the
// monitor program runs for the same states (ScheddTracker.h). None of it
// keeps state of its own; the daemon forwards its mail calls here.
#ifndef SCHEDD_SCHEDDJOBMAIL_H
#define SCHEDD_SCHEDDJOBMAIL_H

#include "coremz/runtime/string.h"

class Mailer;
class ScheddStep;

class ScheddJobMail {
  public:
    // The kinds of job mail the step-state code asks notifyUser for.
    enum MailId {
        MAIL_NOT_RESTARTABLE = 0,  // completed as Removed: not restartable
        MAIL_ENDED = 1,            // Completed, Removed or Vacated
        MAIL_CANNOT_RUN = 2,       // Not Run
        MAIL_REJECTED = 3,         // rejected too often: canceled or held
        MAIL_RUNNING = 4           // Running: the monitor program only
    };
    // ScheddStep flag bit: the step was removed while it was not running
    // (no mail goes out for it).
    enum { STEP_REMOVED_WHILE_IDLE = 0x1000 };

    // The one entry of the step-state code: it runs the monitor program for
    // the states it acts on (3, 8 to 11, 13) and sends the mail the step's
    // notification setting asks for.
    static void notifyUser(ScheddStep *record, int mailId, int state);
    static void sendMail(ScheddStep *record, int mailId, int state);
    // Whether a setting asks for the mail: notification (NOTIFY_*), the
    // mail id, the new state, the step's completion code and whether a
    // machine holds an error message.
    static bool mailWanted(int notification, int id, int state, int completionCode,
                           bool errorMessage);
    static void mailJobCompletion(ScheddStep *record, Mailer &m, const string *extra);
    static void mailCompleteNonrestartable(ScheddStep *record, Mailer &m);
    static void mailJobNotRunnable(ScheddStep *record, Mailer &m);
    static void mailJobMaxRejects(ScheddStep *record, Mailer &m, int state);
    static void mailFormatTime(Mailer &m, const char *label, int seconds);
    // The administrators (MIROZ_ADMIN, its names split at blanks and
    // commas), each followed by a blank: the recipients of the schedd's
    // mail to them.
    static string adminRecipients();
};

#endif
