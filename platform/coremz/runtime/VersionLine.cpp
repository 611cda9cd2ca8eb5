/*
 * Prints one line naming the program and its build, then flushes the printer and every open stdio
 * output stream.
 */
#include "coremz/runtime/VersionLine.h"

#include <cstdio>

#include "coremz/runtime/Version.h"
#include "coremz/runtime/debug.h"

void print_version_line(const char *program) {
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program,
             MIROZ_RELEASE, MIROZ_BUILD_NAME, MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, 194);
    dprintf_clear();
    fflush(nullptr);
}
