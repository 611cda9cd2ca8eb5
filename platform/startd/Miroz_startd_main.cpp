// The execute-machine daemon program: one Startd driven by the daemon frame.
#include "startd/Startd.h"

int main(int argc, char **argv) {
    Startd *d = new Startd();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
