// mzcheckpriv dir stdin stdout stderr: run as the job's owner before the
// step starts, checks that the standard input can be opened for reading
// and the standard output and error for writing (created when missing,
// never truncated). Names that do not begin with "/" are taken relative
// to dir. Exits 0, or 255, 254, 253 for the first file that cannot be
// opened, after one line about it on the standard output. A file it
// creates is the owner's alone (0600), as the step's own open would make it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/VersionLine.h"

namespace {

void priv_perror(const std::string &path, int err) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", path.c_str(), strerror(err), err);
}

bool transient(int err) { return err == EINTR || err == EIO || err == ETIMEDOUT; }

int open_file(const char *dir, const char *name, int flags, mode_t mode, int tries) {
    std::string path = name[0] == '/' ? std::string(name) : std::string(dir) + "/" + name;
    int err = 0;
    for (int i = 0; i < tries; i++) {
        if (flags & O_WRONLY) err = checkParentDirectory(path.c_str(), int(mode));
        if (err == 0) {
            int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            err = errno;
        }
        if (!transient(err)) break;
        if (i + 1 < tries) sleep(1);
    }
    priv_perror(path, err);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Printer *p = new Printer(new PrinterToStdout(), D_ALWAYS);
    Printer::setDefPrinter(p);
    // Only a lone -v asks for the version: among the file names it is a
    // name like any other and is checked.
    if (argc == 2 && strncmp(argv[1], "-v", 2) == 0) {
        print_version_line("mzcheckpriv");
        return 0;
    }
    if (argc != 5) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Usage: mzcheckpriv directory stdin stdout stderr\n");
        dprintf_clear();
        return 2;
    }
    int rc = 0;
    if (!open_file(argv[1], argv[2], O_RDONLY, 0, 30))
        rc = -1;
    else if (!open_file(argv[1], argv[3], O_WRONLY | O_CREAT, 0600, 30))
        rc = -2;
    else if (!open_file(argv[1], argv[4], O_WRONLY | O_CREAT, 0600, 30))
        rc = -3;
    dprintf_clear();
    fflush(nullptr);
    return rc;
}
