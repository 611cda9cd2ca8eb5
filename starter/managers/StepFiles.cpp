#include "starter/managers/StepFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/FileRecordStream.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/Environment.h"

bool usableComponent(const char *s) { return s && *s && *s != '.' && strchr(s, '/') == nullptr; }

// Whether the two files hold the same bytes (neither a link); false when
// either cannot be read.
bool sameContents(const string &a, const string &b) {
    int fa = ::open(a.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int fb = fa < 0 ? -1 : ::open(b.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    char ba[8192], bb[8192];
    while (same) {
        ssize_t na = ::read(fa, ba, sizeof ba);
        ssize_t nb = na <= 0 ? na : ::read(fb, bb, size_t(na));
        // A short read of the second is topped up before comparing.
        while (na > 0 && nb > 0 && nb < na) {
            ssize_t more = ::read(fb, bb + nb, size_t(na - nb));
            if (more <= 0) break;
            nb += more;
        }
        if (na < 0 || nb < 0 || na != nb || memcmp(ba, bb, size_t(na)) != 0) {
            same = false;
        } else if (na == 0) {
            char extra;
            same = ::read(fb, &extra, 1) == 0;
            break;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

string writeJobInfoFile(const string &comm, JobStep *step, Element *job, Environment &env,
                        const char *program) {
    string path = comm + "/mzjob." + step->id();
    string failure =
        string::format("%1$s: 2512-016 Unable to write file %2$s.\n", program, path.data());
    if (comm.empty() || !usableComponent(step->id().data())) return failure;
    // A file an earlier start of the step left goes first; the new one is
    // made afresh, no link followed.
    ::unlink(path.data());
    int fd =
        ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure;
    FileDesc file(fd);
    FileRecordStream out(&file);
    out.setRouteFlag(starterRouteFlag(PEER_STARTER, PEER_STARTD, MZ_CMD_SEND_JOB_STEP));
    int ok = out.beginRecord() && Element::route_encode(out, job) && out.endRecord();
    if (!ok) {
        out.abandonRecord();
        ::unlink(path.data());
        return failure;
    }
    env.addUserVar("MIROZ_JOBINFO_FILE=" + path);
    return string();
}
