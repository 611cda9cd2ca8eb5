// The reservation's mails to the administrators and its owner: resources
// not ready at setup, a mode reset after a restart, and a removal after a
// collision at a synchronisation. Sent through the
// cluster's mailer (no shell; names that are no address are left out).
#include <time.h>

#include <string>

#include "cm/state/cmReservation.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/debug.h"

namespace {

// Catalog set of the reservation mails.
const int RES_SET = 53;

// Gives the names separated by blanks with the owner last: administrators "a" and "b" and owner
// "c" make "a b c". The reservation is a parameter because the removal mail concerns one that is
// passed in.
string recipients(const Reservation &r) {
    string to;
    for (const string &a : cmReservation::currentSettings().administrators) to += a + " ";
    to += r.owner;
    return to;
}

// The catalog text, filled as a printf format (the catalog's text is used
// only when its conversions agree with the default's).
template <class... A>
std::string filled(int number, const char *def, A... args) {
    // The numbered conversions, such as %1$s, let a translated text use the arguments in another
    // order. Arguments go through a variable argument list, so callers pass plain C strings and
    // not string objects.
    string fmt = Catalog::message(RES_SET, number, def);
    char buf[4096];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A longer text is cut to 4095 characters and still terminated. Lists of machines and steps
    // are therefore added to the body afterwards, outside this buffer.
    snprintf(buf, sizeof buf, fmt.data(), args...);
#pragma GCC diagnostic pop
    return std::string(buf);
}

// Appends text line by line (the mailer ends every line itself).
void append_text(LocalMailer &m, const std::string &text) {
    // Empty lines are kept, and a final newline adds no further line: "a\n\nb\n" gives "a", "" and
    // "b". The text is passed as an argument and not as the format, so a percent sign in it stays
    // as it is.
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        m.append_line("%s", text.substr(start, nl - start).c_str());
        start = nl + 1;
    }
}

const char *availability_text(int code) {
    static const struct {
        int number;
        const char *text;
    } texts[] = {
        {3, "2544-802 This machine is not in the Central Manager's machine list."},
        {4, "2544-803 Startd is not running."},
        {5, "2544-804 One or more nonpreemptable steps are running."},
        {6, "2544-805 Startd is in flush state."},
        {7, "2544-806 Startd is in draining or drained state."},
        {8, "2544-807 Startd is in suspend state."},
    };
    // Codes run from 1 to 6, while the catalog numbers run from 3 to 8. Code 3 reads texts[2], and
    // the caller asks the catalog for message 3 + 2 = 5. Another code gives null, which the caller
    // turns into "UNKNOWN".
    if (code < 1 || code > 6) return nullptr;
    return texts[code - 1].text;
}

}  // namespace

// The entry availability[i] describes reserved_nodes[i], so both lists must have the same order.
// The steps and zorbane texts are added unchanged and must bring their own line ends; either may
// be empty.
void cmReservation::setupErrorMail(SimpleVector<int> &availability, const string &steps,
                                   const string &zorbane) {
    const char *program = dprintf_command() ? dprintf_command() : "";
    LocalMailer m;
    std::string subject =
        filled(1, "%1$s: 2544-800 Action Required for Reservation %2$s", program, id.data());
    // When the mailer cannot be set up, the mail is dropped without an error to the caller.
    if (m.initialize(recipients(*this).data(), "", subject.c_str()) != 0) return;
    time_t start = static_cast<time_t>(start_time);
    char when[64] = "";
    // The text from ctime_r ends with a newline, which is why the format below has no space or
    // break between %4$s and "and". On failure an empty string is used.
    if (ctime_r(&start, when) == nullptr) when[0] = '\0';
    std::string body = filled(2,
                              "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled "
                              "to start at %4$sand one or more reserved resources are not "
                              "available for use.\n\nThe following machines are not "
                              "available:\n\n",
                              program, id.data(), owner.data(), when);
    // The shorter list sets the end, so neither is read past its last entry. Code 0 marks a
    // machine with nothing to report.
    for (int i = 0; i < availability.size() && i < reserved_nodes.size(); i++) {
        int code = availability[i];
        if (code == 0) continue;
        const char *def = availability_text(code);
        std::string why = def ? Catalog::message(RES_SET, code + 2, def).data() : "UNKNOWN";
        body += "   " + std::string(reserved_nodes[i].data()) + ":\t" + why + "\n";
    }
    if (!zorbane.empty()) body += zorbane.data();
    if (!steps.empty()) {
        body += Catalog::message(RES_SET, 14,
                                 "2544-813 The following nonpreemptable steps are running:\n\n")
                    .data();
        body += steps.data();
    }
    append_text(m, body);
    m.send();
}

// The member mode must already hold the new mode when this is called, as the mail shows old_mode
// as the received value and mode as the one now set.
void cmReservation::modeResetMail(int old_mode) {
    const char *program = dprintf_command() ? dprintf_command() : "";
    LocalMailer m;
    std::string subject =
        filled(9, "%1$s: 2544-808 Mode Reset For Reservation %2$s", program, id.data());
    if (m.initialize(recipients(*this).data(), "", subject.c_str()) != 0) return;
    // The strings returned by reservation_mode are temporaries; they live until the whole
    // expression ends, so their data() stays valid while filled copies the text.
    std::string body =
        filled(10,
               "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state "
               "%3$s\nwith mode %4$s after a Central Manager restart.\nThe reservation's mode "
               "has been set to %5$s.\nThe mode can be restored to its previous value using the "
               "mzchres command.\n",
               id.data(), schedd_host.data(), reservation_state(state),
               reservation_mode(old_mode).data(), reservation_mode(mode).data());
    append_text(m, body);
    m.send();
}

// The mail describes r, and its recipients come from r as well, while other is just the id of the
// reservation that was kept.
void cmReservation::reservationRemoveMail(const Reservation &r, const string &other) {
    const char *program = dprintf_command() ? dprintf_command() : "";
    LocalMailer m;
    const std::string subject = std::string(program) + ": Reservation " + r.id.data() + " Removed";
    if (m.initialize(recipients(r).data(), "", subject.c_str()) != 0) return;
    append_text(m, std::string("Reservation ") + r.id.data() + " (owner=" + r.owner.data() +
                       ") of the Schedd on " + r.schedd_host.data() +
                       "\nhas been removed: when the reservations were synchronised with that "
                       "Schedd\nit conflicted with reservation " +
                       other.data() + ", which has been kept.\n");
    m.send();
}
