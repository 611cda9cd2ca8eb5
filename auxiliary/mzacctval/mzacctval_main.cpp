// mzacctval x y account permitted...: the account validation exit. Says by
// its exit status alone whether the account (the third argument) is one of
// the permitted values after it: 0 when it is, 255 when it is not or no
// permitted value is given. A lone argument beginning with -v prints the
// version line instead (status 0); among other arguments it is a value
// like any other, so an account named "-v..." is still checked.
#include <cstdio>
#include <cstring>

#include "coremz/runtime/Printer.h"
#include "coremz/runtime/VersionLine.h"
#include "coremz/runtime/debug.h"

// The exit's system-call hook: nothing to redirect here.
int SetSyscalls(int value) { return value; }

int main(int argc, char **argv) {
    Printer *p = new Printer(new PrinterToStdout(), D_ALWAYS);
    p->catalog("miroz.cat", "mzacctval", 0);
    Printer::setDefPrinter(p);
    if (argc == 2 && strncmp(argv[1], "-v", 2) == 0) {
        print_version_line("mzacctval");
        return 0;
    }
    int rc = -1;
    for (int i = 4; i < argc && rc != 0; i++)
        if (strcmp(argv[3], argv[i]) == 0) rc = 0;
    dprintf_clear();
    return rc;
}
