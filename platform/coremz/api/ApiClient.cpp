/*
 * Gives client calls their common groundwork: a configured process, facts about the caller and its
 * cluster, and a one-integer exchange with the central manager. askNegotiator ties these together:
 * it gets the process, runs a ParmsOrder against the negotiator port within the configured
 * time-out, and turns the order's flags into a return code. Failures travel as heap-allocated
 * MzError objects or, for files, as a reason text.
 */
#include "coremz/api/ApiClient.h"

#include "coremz/api/ParmsOrder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"

namespace mzapi {

// The configuration is read only while none is installed, so later calls reuse it. The caught
// error is copied to the heap because e ends with the handler.
ApiProcess *configuredProcess(MzError **why) {
    ApiProcess *process = ApiProcess::create(1);
    if (MzNetProcess::theConfig == nullptr) {
        try {
            ApiProcess::reconfig(process, 0);
        } catch (const MzError &e) {
            if (why != nullptr) *why = new MzError(e);
            return nullptr;
        }
    }
    return process;
}

string otherCluster(const char *list) {
    string text(list != nullptr ? list : "");
    text.strip();
    if (text.empty()) return string();
    MzConfig *config = MzNetProcess::theConfig;
    string local_name;
    {
        // The adopted reference lasts only for this block, so the name is copied out first. With
        // no local cluster the name stays empty, and any non-empty text counts as another cluster.
        RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
            config != nullptr ? config->this_cluster() : nullptr, "otherCluster");
        if (local) local_name = local->name;
    }
    return text == local_name ? string() : text;
}

string invokingUser() {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // The real user id is used, so a set-uid program still reports who started it. A return of 0
    // with found null means there is no such user, hence both tests.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return string(found->pw_name);
    return string();
}

int requestTimeoutMs() {
    enum { DEFAULT_SECONDS = 300 };
    MzConfig *c = MzConfig::installed();
    int seconds = c == nullptr ? DEFAULT_SECONDS
                               : c->param_int("REQUEST_TIMEOUT", DEFAULT_SECONDS, 1, 7 * 24 * 3600);
    // The upper bound of 604800 seconds becomes 604800000 milliseconds, which still fits a 32-bit
    // int.
    return seconds * 1000;
}

int askNegotiator(int code, CmdParms &parms, const char *cmd, int unreachable, int *answer,
                  MzError **why, bool *sent_unanswered) {
    if (sent_unanswered != nullptr) *sent_unanswered = false;
    ApiProcess *process = configuredProcess(why);
    if (process == nullptr) return -2;
    string host = process->cmHostName();
    int port = process->negotiatorPort();
    RefHolder<ParmsOrder> order(new ParmsOrder(code, WaitedOrder::KIND_CM, parms),
                                __PRETTY_FUNCTION__);
    run_order_here(host.data(), port, order.get(), requestTimeoutMs());
    int rc = 0;
    // A request that went out unanswered is told apart first, since it may have been carried out;
    // the next branch covers one that never got that far. Both return -3 and leave *answer
    // untouched.
    if (order->sent && !order->answered) {
        rc = -3;
        if (sent_unanswered != nullptr) *sent_unanswered = true;
        *why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, unreachable,
                           "%1$s: The central manager on %2$s (port %3$d) did not answer.\n", cmd,
                           host.data(), port);
    } else if (!order->ran() || !order->answered) {
        rc = -3;
        *why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, unreachable,
                           "%1$s: Cannot reach the central manager on %2$s (port %3$d).\n", cmd,
                           host.data(), port);
    } else {
        *answer = order->answer;
    }
    return rc;
}

// Ownership of e ends here either way, so a caller can return this call's result directly.
int fail(MzError **err, int rc, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
    return rc;
}

FileDesc *openForSending(const char *path, int extra_flags, const char **why) {
    FileDesc *fd = FileDesc::open(path, O_RDONLY | O_CLOEXEC | extra_flags);
    if (!fd) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    // The check is made on the open descriptor, not the path, so it concerns the very file that
    // will be read even if the name is replaced meanwhile.
    if (fstat(fd->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        delete fd;
        return nullptr;
    }
    return fd;
}

}  // namespace mzapi
