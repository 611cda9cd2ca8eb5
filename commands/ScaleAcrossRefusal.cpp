/*
 * Ends the command when the configuration read says the local cluster is the main scale-across
 * cluster. Without a configuration or a local cluster the command goes on.
 */
#include "commands/ScaleAcrossRefusal.h"

#include "commands/CmdFrontEnd.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

void refuseOnMainScaleAcross(const char *program, int status) {
    MzConfig *config = MzNetProcess::theConfig;
    bool main_cluster = false;
    {
        // The inner block drops the adopted reference before fail ends the process.
        RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
            config != nullptr ? config->this_cluster() : nullptr, __PRETTY_FUNCTION__);
        main_cluster = local && local->isScaleAcrossMain();
    }
    if (!main_cluster) return;
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 169,
             "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not "
             "support this command.\n",
             program);
    CmdFrontEnd::fail(status);
}
