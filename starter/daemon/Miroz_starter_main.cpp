// The starter program: one Starter driven by the single-threaded frame. The
// process normally ends in Starter::exit.
#include "starter/daemon/Starter.h"

int main(int argc, char **argv) {
    Starter *s = new Starter();
    int rc = s->main(argc, argv);
    delete s;
    return rc;
}
