// The bind request (code 126 to the central manager): the job and step
// ids whose idle steps are to run in a reservation, the reservation's id
// (an occurrence suffix names one occurrence of a recurring one), whether
// they are unbound instead, and the binding method (4 firm, 8 soft, 0 the
// reservation's own).
//
// Wire order after the CmdParms fields: job list, step list, reservation
// id, unbind mark, binding method.
#ifndef COREMZ_RESERVATIONBINDPARMS_H
#define COREMZ_RESERVATIONBINDPARMS_H

#include "coremz/runtime/string.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class MzBindParms : public CmdParms {
  public:
    MzBindParms() : CmdParms(0) {}
    int route(MzStream &s) override;
    string printData() const;

    Vector<string> jobs{0, 5};
    Vector<string> steps{0, 5};
    string reservation_id;
    int unbind = 0;
    int binding_method = 0;
};

#endif
