// The negotiator program: one daemon object run through the process frame.
#include "cm/daemon/cm.h"

int main(int argc, char **argv) {
    cm *negotiator = new cm();
    int rc = negotiator->main(argc, argv);
    delete negotiator;
    return rc;
}
