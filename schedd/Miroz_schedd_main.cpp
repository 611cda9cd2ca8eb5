// The schedd program: one QdDaemon driven by the daemon frame. The process
// normally ends inside QdDaemon::shutdown.
#include "schedd/QdDaemon.h"

int main(int argc, char **argv) {
    QdDaemon *d = new QdDaemon(1);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
