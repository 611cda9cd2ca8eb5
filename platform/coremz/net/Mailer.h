// Mail to users and administrators.
//
//     LocalMailer m;
//     m.initialize("alice bob", "node1", "Job 12 completed");
//     m.append_line("Step %s ended with %d.", id, rc);
//     m.send();
//
// Recipients are blank-separated names; a host given to initialize is added
// as "@host" to names without one. A name with a control character (a
// newline, for instance), a leading '-' or a character that a mail address
// or header should not hold is left out (and logged); the mail goes to the
// other names. Carriage returns and line feeds in the subject become blanks.
#ifndef COREMZ_MAILER_H
#define COREMZ_MAILER_H

#include <cstdarg>
#include <vector>

#include "coremz/runtime/string.h"

class Mailer {
  public:
    Mailer();
    virtual ~Mailer();

    // 0 when at least one recipient is acceptable (the others are left out,
    // each logged); -1 (logged) when none is or the host is not acceptable,
    // and then send() sends nothing. Starts a new mail: earlier lines are
    // dropped.
    virtual int initialize(const char *recipients, const char *host, const char *subject);
    // One line of the body (printf-style; the newline is added).
    virtual void append_line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Delivers the mail; 0 on success, -1 (logged) on failure.
    virtual int send() = 0;

    int recipient_count() const { return int(_recipients.size()); }
    const string &recipient(int i) const { return _recipients[i]; }
    const string &subject() const { return _subject; }
    const string &body() const { return _body; }
    // The whole message: To and Subject headers, an empty line, the body.
    string message() const;

    // Whether name is acceptable as a recipient (or a host).
    static bool valid_address(const char *name);

  protected:
    bool _ready = false;
    std::vector<string> _recipients;
    string _subject;
    string _body;
};

// Delivery on this cluster: into a drop directory when one is set
// (MAIL_DROP_DIR), else through the mail program (MAIL_PROGRAM, its words
// run directly with the recipients as further arguments and the message on
// its standard input), else into the drop directory "$(MIROZ_BASE)/maildrop".
// A dropped mail is one file "mail.<time>.<pid>.<n>" of mode 0600.
class LocalMailer : public Mailer {
  public:
    int send() override;

    // Overrides of the configured settings (null: use the configuration).
    void setDropDirectory(const char *dir);
    void setMailProgram(const char *command);
    // Path of the file the last drop wrote.
    const string &droppedFile() const { return _dropped; }

  private:
    int drop(const string &dir);
    int run_program(const string &command);

    bool _have_drop = false;
    bool _have_program = false;
    string _drop_dir;
    string _program;
    string _dropped;
};

#endif
