// The keeper the startd puts between itself and each starter
// (startd/StarterKeeper.h).
#include "startd/StarterKeeper.h"

int main(int argc, char **argv) { return StarterKeeper::run(argc, argv); }
