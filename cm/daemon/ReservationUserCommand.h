// What the negotiator's change-reservation and remove-reservation handlers
// share: the opening of the request (the scheduler check, the read of the
// parameter block, the requester from the connection's MUNGE identity and
// its administrator mark, the two lines that show the request), the
// one-integer answer, and the wake-up of the negotiator thread when the
// handler is done.
#ifndef CM_RESERVATIONUSERCOMMAND_H
#define CM_RESERVATIONUSERCOMMAND_H

#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/string.h"

class CmdParms;

class ReservationUserCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~ReservationUserCommand() override;

  protected:
    // Opens the request named request (as in "RES: Got <request> from
    // API"): false once it is answered, -14 under another scheduler than
    // backfill, -5 (after unreadable's lines) for a block that cannot be
    // read or a connection without an identity, and without an answer when
    // there is no stream or no daemon. True with _user_name and _admin set
    // and the request shown.
    template <class Parms>
    bool open(const char *request, Parms &parms, void (*unreadable)()) {
        if (!receive(request, parms, unreadable)) return false;
        show(request, parms.printData());
        return true;
    }
    void answer(int rc);

    bool _admin = false;

  private:
    bool receive(const char *request, CmdParms &parms, void (*unreadable)());
    void show(const char *request, const string &data);
};

#endif
