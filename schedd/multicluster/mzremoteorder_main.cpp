// The serving schedd's helper for requests of other clusters: run as the
// user the request was mapped to, it sends the request to this cluster's
// central manager with that user's credential and prints the answer
// (for a modification, the reasons of a refusal follow it); a checkpoint
// order goes to the job's schedd the order names
// ("taken", "refused" or "not-sent"). Arguments: the kind of request and
// the parameter block's encoding (RemoteCmdOrder).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "coremz/api/JobControlCommand.h"
#include "coremz/api/MzCkpt.h"
#include "coremz/api/MzModify.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/model/CkptParms.h"
#include "coremz/wire/MzModifyParms.h"
#include "schedd/multicluster/RemoteCmdOrder.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: mzremoteorder kind parameters\n");
        return 2;
    }
    if (getuid() == 0 || geteuid() == 0) {
        fprintf(stderr, "mzremoteorder: not run as root\n");
        return 2;
    }
    int kind = atoi(argv[1]);
    std::unique_ptr<CmdParms> parms(RemoteCmdOrder::decode(kind, argv[2]));
    if (!parms) {
        fprintf(stderr, "mzremoteorder: the parameters cannot be read\n");
        return 2;
    }
    if (kind == RemoteCmdRequest::CKPT) {
        // To the job's schedd (the block's target host); what comes of it
        // reaches the waiting user through the serving schedd.
        dprintf_set_command("mzckpt");
        CkptParms *p = static_cast<CkptParms *>(parms.get());
        int answer = -1;
        bool taken = mz_ckpt_order_send(*p, p->remote.target_host.data(), &answer);
        printf("%s\n",
               RemoteCmdOrder::word(taken ? RemoteCmdOrder::TAKEN : RemoteCmdOrder::NOT_SENT));
        return 0;
    }
    // The reasons read as the user's own command's would there.
    const char *program = kind == RemoteCmdRequest::MODIFY ? "mzmodify"
                          : kind == RemoteCmdRequest::HOLD ? "mzhold"
                          : kind == RemoteCmdRequest::PRIO ? "mzprio"
                                                           : "mzcancel";
    dprintf_set_command(program);
    if (kind == RemoteCmdRequest::MODIFY) {
        // The central manager's reasons follow the word, a line each.
        MzError *err = nullptr;
        int rc = mz_modify_send(*static_cast<MzModifyParms *>(parms.get()), &err);
        RemoteCmdOrder::Outcome o = rc == MZ_MODIFY_SENT      ? RemoteCmdOrder::TAKEN
                                    : rc == MZ_MODIFY_REFUSED ? RemoteCmdOrder::REFUSED
                                                              : RemoteCmdOrder::NOT_SENT;
        printf("%s\n", RemoteCmdOrder::word(o));
        if (o == RemoteCmdOrder::REFUSED && err != nullptr) {
            string text;
            err->explain(text);
            printf("%s", text.data());
        }
        delete err;
        return 0;
    }
    JobControlCommand cmd(program, RemoteCmdOrder::codeOf(kind));
    int rc = cmd.sendTransaction(*parms);
    RemoteCmdOrder::Outcome o = rc == JobControlCommand::SENT      ? RemoteCmdOrder::TAKEN
                                : rc == JobControlCommand::REFUSED ? RemoteCmdOrder::REFUSED
                                                                   : RemoteCmdOrder::NOT_SENT;
    printf("%s\n", RemoteCmdOrder::word(o));
    return 0;
}
