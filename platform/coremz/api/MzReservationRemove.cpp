#include "coremz/api/MzReservationRemove.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

}  // namespace

int mz_init_remove_reservation_param(int version, MzRemoveReservationParms **parms) {
    if (parms == nullptr) return -18;
    *parms = nullptr;
    if (version != 340) return -18;
    MzRemoveReservationParms *p = new MzRemoveReservationParms;
    p->user_name = mzapi::invokingUser();
    *parms = p;
    return 0;
}

int mz_remove_reservation_xtnd(int version, MzError **err, MzRemoveReservationParms **parms) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340 || parms == nullptr || *parms == nullptr) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 96,
                                   "%1$s: The remove-reservation call needs a request of version "
                                   "340.\n",
                                   cmd));
        return -18;
    }
    MzRemoveReservationParms *p = *parms;
    if (p->user_name.empty()) p->user_name = mzapi::invokingUser();
    // Ids without a host name one of this host's reservations.
    if (ApiProcess *process = mzapi::configuredProcess(nullptr))
        for (int i = 0; i < p->ids.size(); i++)
            if (!(p->ids[i] == string("all"))) formFullRid(p->ids[i], process->hostName());
    MzError *e = nullptr;
    int answer = 0;
    bool unanswered = false;
    if (mzapi::askNegotiator(MZ_CMD_REMOVE_RESERVATION, *p, cmd, 97, &answer, &e, &unanswered) !=
        0) {
        hand_back(err, e);
        return unanswered ? -5 : -9;
    }
    if (answer != 0)
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 98,
                                   "%1$s: The central manager did not remove every reservation "
                                   "named: %2$s (%3$d).\n",
                                   cmd, reservation_rc(answer), answer));
    return answer;
}
