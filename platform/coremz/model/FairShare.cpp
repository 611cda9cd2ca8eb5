/*
 * Defines the process-wide fair-share settings, which start switched off with zero interval and
 * shares.
 */
#include "coremz/model/FairShare.h"

std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{0};
std::atomic<int> FairShare::fair_share_total_shares{0};
// Indexed by the order number, so the names must follow the RESET, RESTORE enum.
const char *const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};
