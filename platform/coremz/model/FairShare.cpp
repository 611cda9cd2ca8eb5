#include "coremz/model/FairShare.h"

std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{0};
