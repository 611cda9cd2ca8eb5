// The negotiator's handler of a make-reservation request (code 123). The
// request comes only from a schedd: over a connection of root or the
// daemons' user, from a configured machine of the cluster, naming that
// machine as its schedd host. Any other sender is refused with -19 and a
// logged line, and nothing is made, because the request carries the owner
// and the administrator mark that the schedd took from its own requester's
// credential. The answer is one int: 0 made (or already made under that
// id), else the negative reservation return code.
#ifndef CM_MAKERESERVATIONCOMMAND_H
#define CM_MAKERESERVATIONCOMMAND_H

#include "cm/inbound/UserCommand.h"

class MzMakeReservationParms;
struct MakeReservationValues;

class MakeReservationInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~MakeReservationInboundTransaction() override;
    void do_command() override;

    // The values the negotiator's checks read, copied from the request.
    static void copyValues(const MzMakeReservationParms &parms, MakeReservationValues &v);

  private:
    void answer(int rc);
};

#endif
