#include "coremz/frame/ApiProcess.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "coremz/runtime/DaemonNames.h"
#include "coremz/config/HostLookup.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/StartupCheck.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

ApiProcess *ApiProcess::theApiProcess = nullptr;
int ApiProcess::silent = 0;

namespace {
std::mutex create_mutex;

string official_host_name() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) return string("localhost");
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    string name(host);
    if (mz_getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        mz_freeaddrinfo(res);
    }
    return name;
}
}  // namespace

ApiProcess::ApiProcess() : MzNetProcess(1) {
    _host_name = official_host_name();
    free(OfficialHostname);
    OfficialHostname = strdup(_host_name.data());
}

ApiProcess::~ApiProcess() {
    std::lock_guard<std::mutex> l(create_mutex);
    if (theApiProcess == this) theApiProcess = nullptr;
    delete _startup_check;
}

ApiProcess *ApiProcess::create(int read_config) {
    ApiProcess *p;
    {
        std::lock_guard<std::mutex> l(create_mutex);
        if (theApiProcess) return theApiProcess;
        p = theApiProcess = new ApiProcess();
    }
    if (read_config) {
        try {
            reconfig(p, 0);
        } catch (const MzError &) {
            // Logged by init_params; theConfig stays as it was.
        }
    }
    return p;
}

int ApiProcess::reconfig(ApiProcess *process, int) {
    if (!process)
        throw MzError(0, MzError::ERROR, nullptr, 60, 3,
                      "%1$s: The configuration cannot be read%2$s%3$s.\n", dprintf_command(), ": ",
                      "there is no process object");
    {
        // Given back however the read ends: a throw from the read or the
        // check must not leave the next reader waiting for ever.
        MZ_CONFIG_WRITE_HOLD(hold, process->configLock());
        process->init_params();
        if (theConfig != nullptr) {
            std::unique_ptr<StartupCheck> check(new StartupCheck(*theConfig));
            delete process->_startup_check;
            process->_startup_check = check.release();
        }
    }
    if (theConfig && process->configResult() == 0) return 0;
    string why =
        theConfig ? theConfig->last_error() : string("no configuration file could be read");
    throw MzError(0, MzError::ERROR, nullptr, 60, 3,
                  "%1$s: The configuration cannot be read%2$s%3$s.\n", dprintf_command(),
                  why.empty() ? "" : ": ", why.data());
}

const char *ApiProcess::myName() { return apiProcessName; }

MzConfig *ApiProcess::allocateConfig() { return new MzConfigApi(); }

void ApiProcess::do_init_params() { _cm_host_name = centralManager(); }
