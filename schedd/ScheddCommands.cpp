#include "schedd/ScheddCommands.h"

#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "schedd/ScheddCmLink.h"
#include "schedd/ScheddIntake.h"
#include "schedd/ScheddPeer.h"
#include "schedd/ScheddSpoolErrors.h"
#include "schedd/ScheddStarterService.h"

namespace {

const ScheddCommand table[] = {
    {2, "MachineFailure", SCHEDD_FROM_CM},
    {3, "JobStart", SCHEDD_FROM_CM},
    {4, "JobFlags", SCHEDD_FROM_CM},
    {5, "JobPrio", SCHEDD_FROM_CM},
    {6, "JobRemove", SCHEDD_FROM_CM},
    {25, "SendAllJobs", SCHEDD_FROM_CM},
    {30, "GetJobid", SCHEDD_FROM_ANY},
    {31, "Query", SCHEDD_FROM_ANY},
    {34, "JobArrived", SCHEDD_FROM_ANY},
    {35, "JobModify", SCHEDD_FROM_CM},
    {45, "DrainSchedd", SCHEDD_FROM_ADMIN},
    {46, "ResumeSchedd", SCHEDD_FROM_ADMIN},
    {47, "FlushSchedd", SCHEDD_FROM_ADMIN},
    {49, "GetHistory", SCHEDD_FROM_ANY},
    {58, "CopyOutputFilesCmd", SCHEDD_FROM_DAEMON},
    {59, "SendExecutable", SCHEDD_FROM_ANY},
    {60, "AcctUpdate", SCHEDD_FROM_DAEMON},
    {63, "JobStatus", SCHEDD_FROM_DAEMON},
    {65, "JobNotRun", SCHEDD_FROM_DAEMON},
    {67, "CM_Notify", SCHEDD_FROM_DAEMON},
    {71, "Purge", SCHEDD_FROM_ADMIN},
    {72, "JobCheck", SCHEDD_FROM_DAEMON},
    {81, "SendCredentials", SCHEDD_FROM_DAEMON},
    {82, "DaemonInfo", SCHEDD_FROM_ANY},
    {88, "SendJobStep", SCHEDD_FROM_ANY},
    {89, "CompleteJob", SCHEDD_FROM_USER},
    {93, "CkptUpdate", SCHEDD_FROM_DAEMON},
    {94, "CkptOrder", SCHEDD_FROM_USER},
    {95, "JobPreempt", SCHEDD_FROM_CM},
    {96, "JobResume", SCHEDD_FROM_CM},
    {102, "HierarchicalFailureCmd", SCHEDD_FROM_DAEMON},
    {108, "SendJobMapCmd", SCHEDD_FROM_DAEMON},
    {109, "LocalResourcesTx", SCHEDD_FROM_DAEMON},
    {110, "ScaleAcrossDispatch", SCHEDD_FROM_CM},
    {113, "ControlAccounting", SCHEDD_FROM_ADMIN},
    {116, "RefetchJobsTx", SCHEDD_FROM_CM},
    {118, "EnableNegotiatorQueue", SCHEDD_FROM_DAEMON},
    {123, "MakeReservationCmd", SCHEDD_FROM_USER},
    {124, "ChangeReservationCmd", SCHEDD_FROM_USER},
    {125, "RemoveReservationCmd", SCHEDD_FROM_USER},
    {126, "JobBindCmd", SCHEDD_FROM_USER},
    {131, "SendAllReservationsCmd", SCHEDD_FROM_CM},
    {133, "JobTerminate", SCHEDD_FROM_CM},
    {135, "RemoteCmd", SCHEDD_FROM_DAEMON},
    {136, "RemoteReturnCmd", SCHEDD_FROM_DAEMON},
    {137, "RemoteJobCmd", SCHEDD_FROM_DAEMON},
    {138, "ForwardRemoteJobCmd", SCHEDD_FROM_DAEMON},
    {139, "RemoteMailCmd", SCHEDD_FROM_DAEMON},
    {141, "QueryMClusterCmd", SCHEDD_FROM_ANY},
    {142, "ScheddRemoteCmd", SCHEDD_FROM_DAEMON},
    {143, "MoveJobCmd", SCHEDD_FROM_CM},
    {144, "RemoveMovedJobCmd", SCHEDD_FROM_DAEMON},
    {145, "ControlReservationAccounting", SCHEDD_FROM_ADMIN},
    {146, "RemoteCkptUpdate", SCHEDD_FROM_DAEMON},
    {148, "RemoveDuplicateRemoteJobCmd", SCHEDD_FROM_DAEMON},
    {149, "ForwardMailCmd", SCHEDD_FROM_DAEMON},
    {152, "ClearJobQueueKeyCmd", SCHEDD_FROM_DAEMON},
    {155, "FairShareOrderCmd", SCHEDD_FROM_DAEMON},
    {156, "MoveSpoolJobsCmd", SCHEDD_FROM_ADMIN},
    {158, "HierarchicalStatusCmd", SCHEDD_FROM_DAEMON},
    {160, "HierarchicalAcctCmd", SCHEDD_FROM_DAEMON},
    {164, "MpichReadyCmd", SCHEDD_FROM_DAEMON},
    {166, "MpichTerminateStepCmd", SCHEDD_FROM_DAEMON},
    {173, "DistributeJobCmd", SCHEDD_FROM_CM},
    {181, "RemoteSendAllJobs", SCHEDD_FROM_DAEMON},
    {182, "RemoteEnableNegotiatorQueue", SCHEDD_FROM_DAEMON},
    {187, "ClusterFailure", SCHEDD_FROM_CM},
    {-1, nullptr, SCHEDD_FROM_ANY},
};

MzConfig *config() { return MzNetProcess::theConfig; }

const char *sender_text(ScheddSender s) {
    switch (s) {
        case SCHEDD_FROM_CM:
            return "the central manager";
        case SCHEDD_FROM_DAEMON:
            return "a daemon of the cluster";
        case SCHEDD_FROM_ADMIN:
            return "a daemon of the cluster or an administrator";
        case SCHEDD_FROM_USER:
            return "an authenticated user";
        default:
            return "anyone";
    }
}

// Logs who was refused, and answers.
int refuse(TransAction *tx, ScheddSender expected) {
    MzStream *s = tx->stream();
    Machine *peer = tx->peerMachine();
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: Command %d from user %s on %s refused: it is accepted only from %s.\n",
             dprintf_command(), tx->command(),
             s && s->isAuthenticated() ? s->userName().data() : "(unknown)",
             peer ? peer->name().data() : "(unknown)", sender_text(expected));
    if (s) scheddRefuse(*s);
    return 1;
}

// A code whose handler is not in this schedd: refused with the answer above,
// so that its sender does not wait.
template <class Base>
class NotServedInboundTransaction : public Base {
  public:
    NotServedInboundTransaction(MzStream &stream, Machine *peer) : Base(stream, peer) {}
    void do_command() override {
        const ScheddCommand *c = scheddCommands();
        while (c->code >= 0 && c->code != this->command()) c++;
        dprintfx(D_ALWAYS,
                 "%s: Command %s (%d) is not served by this schedd; the request is refused.\n",
                 dprintf_command(), c->name ? c->name : "?", this->command());
        scheddRefuse(*this->stream());
    }
};

typedef NotServedInboundTransaction<InboundTransAction> NotServedAny;
typedef NotServedInboundTransaction<InboundUserTransAction> NotServedUser;
typedef NotServedInboundTransaction<InboundAdminTransAction> NotServedAdmin;
typedef NotServedInboundTransaction<InboundDaemonTransAction> NotServedDaemon;
typedef NotServedInboundTransaction<InboundCmTransAction> NotServedCm;

CommandDriverFn driver_for(ScheddSender s) {
    switch (s) {
        case SCHEDD_FROM_CM:
            return &CommandDriver<NotServedCm>::run;
        case SCHEDD_FROM_DAEMON:
            return &CommandDriver<NotServedDaemon>::run;
        case SCHEDD_FROM_ADMIN:
            return &CommandDriver<NotServedAdmin>::run;
        case SCHEDD_FROM_USER:
            return &CommandDriver<NotServedUser>::run;
        default:
            return &CommandDriver<NotServedAny>::run;
    }
}

}  // namespace

int scheddRefuse(MzStream &stream) {
    stream.decode();
    stream.skiprecord();
    stream.encode();
    int answer = -1;
    int ok = stream.route(answer) && stream.endofrecord(1);
    stream.decode();
    return ok ? 1 : 0;
}

InboundCmTransAction::~InboundCmTransAction() {}
InboundDaemonTransAction::~InboundDaemonTransAction() {}
InboundAdminTransAction::~InboundAdminTransAction() {}
InboundUserTransAction::~InboundUserTransAction() {}

int InboundCmTransAction::commandFilter() {
    return ScheddPeer::isCentralManager(*_stream, _peer, config()) ? 0 : 1;
}

int InboundDaemonTransAction::commandFilter() {
    return ScheddPeer::isClusterDaemon(*_stream, _peer, config()) ? 0 : 1;
}

int InboundAdminTransAction::commandFilter() {
    return ScheddPeer::isDaemonOrAdministrator(*_stream, _peer, config()) ? 0 : 1;
}

int InboundUserTransAction::commandFilter() { return _stream->isAuthenticated() ? 0 : 1; }

int InboundCmTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_CM); }
int InboundDaemonTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_DAEMON); }
int InboundAdminTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_ADMIN); }
int InboundUserTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_USER); }

const ScheddCommand *scheddCommands() { return table; }

int scheddSenderOf(int code) {
    for (const ScheddCommand *c = table; c->code >= 0; c++)
        if (c->code == code) return c->sender;
    return -1;
}

int registerScheddCommands(CommandTable *t) {
    int n = 0;
    for (const ScheddCommand *c = table; c->code >= 0; c++)
        n += t->registerCommand(c->code, c->name, driver_for(c->sender));
    t->registerCommand(152, "ClearJobQueueKeyCmd",
                       &CommandDriver<ClearJobQueueKeyInboundTransaction>::run);
    t->registerCommand(88, "SendJobStep", &CommandDriver<SendJobStepInboundTransaction>::run);
    t->registerCommand(59, "SendExecutable", &CommandDriver<SendExecutableInboundTransaction>::run);
    t->registerCommand(81, "SendCredentials",
                       &CommandDriver<SendCredentialsInboundTransaction>::run);
    t->registerCommand(67, "CM_Notify", &CommandDriver<CMnotifyInboundTransaction>::run);
    t->registerCommand(30, "GetJobid", &CommandDriver<GetJobidInboundTransaction>::run);
    t->registerCommand(34, "JobArrived", &CommandDriver<JobArrivedInboundTransaction>::run);
    return n;
}
