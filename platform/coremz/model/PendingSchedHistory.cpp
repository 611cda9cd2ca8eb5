// Least bodies of what the schedd's accounting files call and others build.
#include "coremz/model/Reservation.h"
#include "coremz/runtime/NotBuilt.h"

void Reservation::getHistory(string &text, int) {
    MZ_NOT_BUILT("Reservation::getHistory (the reservation history text)");
    text = string();
}
