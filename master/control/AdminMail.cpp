/*
 * Composes and sends the master's mail through a LocalMailer made for each message. The addresses
 * and limits come from the MasterContext, and append_tail() adds the end of a log where one is
 * wanted. Without administrators, or when the mailer cannot be initialized, no mail goes out and
 * the caller is not told, since the methods return nothing. obituary() and
 * mail_exceeded_restarts_per_hour() take the configuration's read lock themselves; mail_to_admin()
 * takes none.
 */
#include "master/control/AdminMail.h"

#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "coremz/net/Mailer.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/settings/MasterContext.h"
#include "master/settings/MasterSettings.h"

namespace ms = master_settings;

namespace {

const char *const SUBJECT = "Mirozen Problem";

// Appends the lines of the file's end to the mail, or "Can't open".
void append_tail(LocalMailer &m, const char *file, int lines) {
    std::vector<std::string> tail;
    if (ms::readLogTail(file, lines, tail) != 0) {
        dprintfx(D_ALWAYS, "Can't open %s\n", file);
        m.append_line("Can't open %s", file);
        return;
    }
    // The line goes through "%s" because log text may hold percent signs, which would otherwise be
    // read as format directives.
    for (const std::string &l : tail) m.append_line("%s", l.c_str());
}

}  // namespace

void AdminMail::obituary(int status, const char *name, const char *program, const char *log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    // The settings stay as they are while the mail is made.
    {
        MZ_CONFIG_READ_HOLD(hold, _m->process().configLock());
        obituaryMail(status, name, program, log);
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Expects the caller to hold the configuration's read lock. obituaryLines() is read three times,
// and the heading, the tail and the closing line agree only while the setting cannot change.
void AdminMail::obituaryMail(int status, const char *name, const char *program, const char *log) {
    string admins = _m->administrators();
    if (!_m->publishObituaries() || admins.empty()) return;
    dprintfx(D_ALWAYS, "Sending obituary to %s\n", admins.data());
    LocalMailer m;
    if (m.initialize(admins.data(), nullptr, SUBJECT) != 0) return;
    // status is a raw wait status: 9 is reported as signal 9, while 256 is reported as exit status
    // 1. WEXITSTATUS has a meaning only when no signal ended the daemon.
    if (WIFSIGNALED(status))
        m.append_line("\"%s\" on \"%s\" died due to signal %d\n", name, _m->hostName().data(),
                      WTERMSIG(status));
    else
        m.append_line("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n", name, program,
                      _m->hostName().data(), WEXITSTATUS(status));
    m.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n",
                  _m->obituaryLines(), name);
    append_tail(m, log, _m->obituaryLines());
    m.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n",
                  _m->obituaryLines(), name);
    m.send();
}

void AdminMail::mail_exceeded_restarts_per_hour(const char *name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    // For the daemon named by gsmonitorName the sentence about termination is left out of both the
    // mail and the log. This method only reports; it begins no shutdown.
    bool gs = strcmp(name, gsmonitorName) == 0;
    string admins;
    int limit;
    {
        // The lock covers just the copying of the two settings, so it is not held while the mail
        // is made and sent, unlike in obituary().
        MZ_CONFIG_READ_HOLD(hold, _m->process().configLock());
        admins = _m->administrators();
        limit = _m->restartsPerHour();
    }
    if (!admins.empty()) {
        dprintfx(D_ALWAYS, "Sending mail to %s\n", admins.data());
        LocalMailer m;
        if (m.initialize(admins.data(), nullptr, SUBJECT) == 0) {
            m.append_line("HELP!\n");
            m.append_line("The Miroz_master Daemon on [%s] has exceeded %d restarts/hour for [%s]",
                          _m->hostName().data(), limit, name);
            if (!gs) m.append_line("Mirozen will be terminated.");
            m.send();
        }
    }
    // Logged whether or not a mail could be sent, so the event leaves a trace even without
    // administrators.
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    if (!gs) dprintfx(D_ALWAYS, "Mirozen will be terminated.\n");
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void AdminMail::mail_to_admin(const char *subject, const string &text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    string admins = _m->administrators();
    if (admins.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", admins.data());
    LocalMailer m;
    if (m.initialize(admins.data(), nullptr, subject) != 0) return;
    m.append_line("%s\n", text.data());
    // With lines at 0 or below the mail holds the text alone, and the master's log is not opened.
    if (lines > 0) {
        m.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n", lines,
                      _m->masterLog().data());
        append_tail(m, _m->masterLog().data(), lines);
        m.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n", lines,
                      _m->masterLog().data());
    }
    m.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
