// The startd program of the daemon tests that need a path of the startd
// shut: the startd's library with a test seam set. Built only with the
// tests; the daemon itself never sets the seams.
//   MIROZ_TEST_KEEP_UNHELD_STEPS=1: an adopted step whose resent status its
//     schedd refused is not ended by the startd (logged), so that only an
//     order from the schedd can end it.
#include <stdlib.h>

#include <string>

#include "coremz/runtime/debug.h"
#include "startd/Startd.h"

namespace {

bool keep_unheld_step(const string &stepId) {
    dprintfx(D_ALWAYS, "TEST SEAM: step %s, refused by its schedd, is left running.\n",
             stepId.data());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *on = secure_getenv("MIROZ_TEST_KEEP_UNHELD_STEPS")) {
        if (std::string(on) == "1") Startd::keepUnheldStep = &keep_unheld_step;
    }
    Startd *d = new Startd();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
