/*
 * Checks that the invoking user may expect control commands to work, then sends a control request
 * to a master or a schedd and turns its answer into a result and a status. The constructor obtains
 * the process object, which supplies the ports, while the checks read the process-wide
 * configuration. The checks and the sending are independent: sendTransaction does not call
 * verifyConfig, so a caller that wants the messages must run it first.
 */
#include "coremz/api/ControlCommand.h"

#include <unistd.h>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

ControlCommand::ControlCommand(const char *program) : _program(program) {
    MzError *why = nullptr;
    _process = mzapi::configuredProcess(&why);
    _configured = _process != nullptr;
    // The fallback keeps _process available without a configuration, while _configured stays false
    // and makes verifyConfig answer -1.
    if (_process == nullptr) _process = ApiProcess::create(1);
    delete why;
}

int ControlCommand::verifyConfig() {
    MzConfig *config = MzNetProcess::theConfig;
    if (!_configured || config == nullptr) return -1;
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config->this_cluster(), "ControlCommand::verifyConfig");
    if (!local) return -1;
    int rc = 0;
    if (local->admin_list.size() == 0) {
        rc = -2;
    } else {
        string me = mzapi::invokingUser();
        // Starts as a refusal, and a match anywhere in the list turns it into 0.
        rc = -3;
        for (int i = 0; i < local->admin_list.size(); i++)
            if (local->admin_list[i] == me) rc = 0;
    }
    return rc;
}

int ControlCommand::verifyClasses(CtlParms &parms, int, char **) {
    MzConfig *config = MzNetProcess::theConfig;
    if (parms.classes.size() == 0 || config == nullptr) return -1;
    for (int i = 0; i < parms.classes.size(); i++) {
        RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
            config->get_stanza(parms.classes[i].data(), STANZA_CLASS),
            "ControlCommand::verifyClasses");
        if (!s) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 8, 40,
                     "%1$s: The class %2$s is not defined in the configuration.\n", _program.data(),
                     parms.classes[i].data());
            // Stops at the first undefined class, so one message appears even when several are
            // undefined.
            return 0;
        }
    }
    return 1;
}

int ControlCommand::sendTransaction(CtlParms &parms, int daemon, const char *host) {
    // Stays -1 for a missing host, a failed connection and an unread answer alike; only an answer
    // that was read replaces it.
    status = -1;
    if (_process == nullptr || host == nullptr || *host == '\0') return 0;
    bool schedd = daemon == CTL_SCHEDD;
    int port = schedd ? _process->scheddPort() : _process->masterPort();
    // The invoking user's name and id overwrite whatever the caller put in parms.
    parms.user_name = mzapi::invokingUser();
    parms.user_id = static_cast<int>(getuid());
    RefHolder<ParmsOrder> order(
        new ParmsOrder(MZ_CMD_CONTROL, schedd ? WaitedOrder::KIND_SCHEDD : WaitedOrder::KIND_MASTER,
                       parms),
        __PRETTY_FUNCTION__);
    run_order(host, port, order.get());
    int sent = 0;
    if (order->ran() && order->answered) {
        // The two daemons acknowledge differently: a schedd says 1 for taken, a master 0. An
        // answer of 0 therefore gives status 0 from a master but -3 from a schedd.
        bool taken = schedd ? order->answer == 1 : order->answer == 0;
        status = taken ? 0 : -3;
        sent = taken ? 1 : 0;
    }
    return sent;
}

string ControlCommand::masterProgram() const {
    MzConfig *config = MzNetProcess::theConfig;
    return config != nullptr ? config->param_string("MASTER") : string();
}

string ControlCommand::programDirectory() const {
    MzConfig *config = MzNetProcess::theConfig;
    return config != nullptr ? config->param_string("BIN") : string();
}

void getClusterMachineNames(Vector<string> &names, Vector<string> &, Vector<string> &, int) {
    // Cleared before the configuration is looked at, so that without one the caller gets an empty
    // list and not stale names.
    names.clear();
    MzConfig *config = MzNetProcess::theConfig;
    if (config == nullptr) return;
    StanzaSet machines = config->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); i++)
        if (machines[i]->name() != "default") names.insert(machines[i]->name());
}
