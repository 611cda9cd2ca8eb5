// Miroz_kbdd: the keyboard daemon (Kbdd.h), started by the master where
// Kbdd_runs_here is set.
#include "Kbdd.h"

int main(int argc, char **argv) {
    Kbdd *kbdd = new Kbdd(1);
    kbdd->main(argc, argv);
    return 0;
}
