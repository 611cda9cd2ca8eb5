#include "coremz/api/ApiClient.h"

#include <pwd.h>
#include <unistd.h>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/MzError.h"

namespace mzapi {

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
    MzCluster *local = config != nullptr ? config->this_cluster() : nullptr;
    string local_name = local != nullptr ? local->name : string();
    if (local != nullptr) local->rel_ref("otherCluster");
    return text == local_name ? string() : text;
}

string invokingUser() {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return string(found->pw_name);
    return string();
}

}  // namespace mzapi
