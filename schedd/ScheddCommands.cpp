/*
 * Ties each command code of the schedd to the kind of sender it is accepted from and to the
 * transaction that serves it. Registration first walks the table and gives each code a not-built
 * driver typed by its sender class, then registers the implemented transactions on their codes.
 * The four inbound base classes hold the sender checks: commandFilter returns 0 for an accepted
 * sender and 1 otherwise, and validateFailure logs the refusal and answers it. The table, a
 * class's filter and its refusal text all name a sender class and have to be kept in step.
 */
#include "schedd/ScheddCommands.h"

#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "schedd/ScheddAccounting.h"
#include "schedd/ScheddCmLink.h"
#include "schedd/ScheddDaemonControl.h"
#include "schedd/ScheddIntake.h"
#include "schedd/ScheddJobEnd.h"
#include "schedd/ScheddMpich.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/ScheddPeer.h"
#include "schedd/ScheddResync.h"
#include "schedd/ScheddScaleAcross.h"
#include "schedd/ScheddSpoolErrors.h"
#include "schedd/ScheddStarterService.h"
#include "schedd/ScheddStatusUpdate.h"

namespace {

// The entry with code -1 ends the table; the loops below stop at the first negative code, so a new
// row must stand before it. The search is linear and returns the first match, so a code should
// appear once, while the ascending order only helps the reader.
const ScheddCommand table[] = {
    {2, SCHEDD_FROM_CM},       {3, SCHEDD_FROM_CM},       {4, SCHEDD_FROM_CM},
    {5, SCHEDD_FROM_CM},       {6, SCHEDD_FROM_CM},       {25, SCHEDD_FROM_CM},
    {30, SCHEDD_FROM_ANY},     {31, SCHEDD_FROM_ANY},     {34, SCHEDD_FROM_ANY},
    {35, SCHEDD_FROM_CM},      {45, SCHEDD_FROM_ADMIN},   {46, SCHEDD_FROM_ADMIN},
    {47, SCHEDD_FROM_ADMIN},   {49, SCHEDD_FROM_ANY},     {58, SCHEDD_FROM_DAEMON},
    {59, SCHEDD_FROM_ANY},     {60, SCHEDD_FROM_DAEMON},  {63, SCHEDD_FROM_DAEMON},
    {65, SCHEDD_FROM_CM},      {67, SCHEDD_FROM_DAEMON},  {71, SCHEDD_FROM_ADMIN},
    {72, SCHEDD_FROM_DAEMON},  {81, SCHEDD_FROM_DAEMON},  {82, SCHEDD_FROM_ANY},
    {88, SCHEDD_FROM_ANY},     {89, SCHEDD_FROM_USER},    {93, SCHEDD_FROM_DAEMON},
    {94, SCHEDD_FROM_USER},    {95, SCHEDD_FROM_CM},      {96, SCHEDD_FROM_CM},
    {102, SCHEDD_FROM_DAEMON}, {108, SCHEDD_FROM_CM},     {109, SCHEDD_FROM_DAEMON},
    {110, SCHEDD_FROM_CM},     {113, SCHEDD_FROM_ADMIN},  {116, SCHEDD_FROM_CM},
    {118, SCHEDD_FROM_CM},     {123, SCHEDD_FROM_USER},   {124, SCHEDD_FROM_USER},
    {125, SCHEDD_FROM_USER},   {126, SCHEDD_FROM_USER},   {131, SCHEDD_FROM_CM},
    {133, SCHEDD_FROM_CM},     {135, SCHEDD_FROM_DAEMON}, {136, SCHEDD_FROM_DAEMON},
    {137, SCHEDD_FROM_DAEMON}, {138, SCHEDD_FROM_DAEMON}, {139, SCHEDD_FROM_DAEMON},
    {141, SCHEDD_FROM_ANY},    {142, SCHEDD_FROM_DAEMON}, {143, SCHEDD_FROM_CM},
    {144, SCHEDD_FROM_DAEMON}, {145, SCHEDD_FROM_ADMIN},  {146, SCHEDD_FROM_DAEMON},
    {148, SCHEDD_FROM_DAEMON}, {149, SCHEDD_FROM_DAEMON}, {152, SCHEDD_FROM_DAEMON},
    {155, SCHEDD_FROM_CM},     {156, SCHEDD_FROM_ADMIN},  {158, SCHEDD_FROM_DAEMON},
    {160, SCHEDD_FROM_DAEMON}, {164, SCHEDD_FROM_DAEMON}, {166, SCHEDD_FROM_DAEMON},
    {173, SCHEDD_FROM_CM},     {181, SCHEDD_FROM_DAEMON}, {182, SCHEDD_FROM_DAEMON},
    {187, SCHEDD_FROM_CM},     {-1, SCHEDD_FROM_ANY},
};

// Reads the pointer on each call, so a check uses the configuration that is current at that
// moment.
MzConfig *config() { return MzNetProcess::theConfig; }

// The phrases complete the sentence "it is accepted only from ..." in the refusal log.
// SCHEDD_FROM_ANY falls to the default.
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
    // Stream and peer may both be null here: the log then shows "(unknown)", and without a stream
    // no answer is sent. The user name is used only when the stream is authenticated.
    MzStream *s = tx->stream();
    Machine *peer = tx->peerMachine();
    dprintfx(D_ALWAYS | D_SECURITY,
             "%s: Command %d from user %s on %s refused: it is accepted only from %s.\n",
             dprintf_command(), tx->command(),
             s && s->isAuthenticated() ? s->userName().data() : "(unknown)",
             peer ? peer->name().data() : "(unknown)", sender_text(expected));
    if (s) scheddRefuse(*s);
    // The result is 1 whether or not an answer could be sent.
    return 1;
}

// Picks the not-built driver by base class, so a code that has no transaction yet is still bound
// to the class that carries its sender check. SCHEDD_FROM_ANY takes the plain InboundTransAction.
CommandDriverFn driver_for(ScheddSender s) {
    switch (s) {
        case SCHEDD_FROM_CM:
            return notBuiltDriver<InboundCmTransAction>();
        case SCHEDD_FROM_DAEMON:
            return notBuiltDriver<InboundDaemonTransAction>();
        case SCHEDD_FROM_ADMIN:
            return notBuiltDriver<InboundAdminTransAction>();
        case SCHEDD_FROM_USER:
            return notBuiltDriver<InboundUserTransAction>();
        default:
            return notBuiltDriver<InboundTransAction>();
    }
}

}  // namespace

int scheddRefuse(MzStream &stream) { return answerRefused(stream); }

InboundCmTransAction::~InboundCmTransAction() {}
InboundDaemonTransAction::~InboundDaemonTransAction() {}
InboundAdminTransAction::~InboundAdminTransAction() {}
InboundUserTransAction::~InboundUserTransAction() {}

// Each filter turns a yes from ScheddPeer into 0 and a no into 1; returning the answer unturned
// would admit exactly the wrong senders.
int InboundCmTransAction::commandFilter() {
    return ScheddPeer::isCentralManager(*_stream, _peer, config()) ? 0 : 1;
}

int InboundDaemonTransAction::commandFilter() {
    return ScheddPeer::isClusterDaemon(*_stream, _peer, config()) ? 0 : 1;
}

int InboundAdminTransAction::commandFilter() {
    return ScheddPeer::isDaemonOrAdministrator(*_stream, _peer, config()) ? 0 : 1;
}

// Authentication alone is enough here: neither the peer machine nor the configuration is
// consulted, and which user it is plays no part.
int InboundUserTransAction::commandFilter() { return _stream->isAuthenticated() ? 0 : 1; }

// The constant only chooses the words in the log. It must name the same sender class as the filter
// above, or the log would give a wrong reason.
int InboundCmTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_CM); }
int InboundDaemonTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_DAEMON); }
int InboundAdminTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_ADMIN); }
int InboundUserTransAction::validateFailure() { return refuse(this, SCHEDD_FROM_USER); }

// Hands out the table itself and no length, so a caller has to walk it up to the negative code.
const ScheddCommand *scheddCommands() { return table; }

// Looks a code up in the table: 67 gives SCHEDD_FROM_DAEMON, while 68 is not listed and gives -1.
int scheddSenderOf(int code) {
    for (const ScheddCommand *c = table; c->code >= 0; c++)
        if (c->code == code) return c->sender;
    return -1;
}

// Returns the sum of what registerCommand gave for the table's codes; the registrations after the
// loop do not add to it.
int registerScheddCommands(CommandTable *t) {
    int n = 0;
    for (const ScheddCommand *c = table; c->code >= 0; c++)
        n += t->registerCommand(c->code, driver_for(c->sender));
    // From here on codes of the table are registered a second time, now with their real
    // transactions. The loop has to come first, otherwise the not-built driver would be the last
    // one registered for them. No sender class is passed here: changing a row of the table changes
    // the not-built driver but not the check inside these transactions.
    t->registerCommand(152, &CommandDriver<ClearJobQueueKeyInboundTransaction>::run);
    t->registerCommand(88, &CommandDriver<SendJobStepInboundTransaction>::run);
    t->registerCommand(59, &CommandDriver<SendExecutableInboundTransaction>::run);
    t->registerCommand(81, &CommandDriver<SendCredentialsInboundTransaction>::run);
    t->registerCommand(67, &CommandDriver<CMnotifyInboundTransaction>::run);
    t->registerCommand(30, &CommandDriver<GetJobidInboundTransaction>::run);
    t->registerCommand(34, &CommandDriver<JobArrivedInboundTransaction>::run);
    registerAccountingCommands(t);
    // Step starts and resynchronisation with the negotiator.
    t->registerCommand(3, &CommandDriver<JobStartInboundTransaction>::run);
    // Codes 3 and 110 share one transaction, so a change to it affects both orders.
    t->registerCommand(110, &CommandDriver<JobStartInboundTransaction>::run);
    t->registerCommand(109, &CommandDriver<LocalResourcesInboundTransaction>::run);
    t->registerCommand(25, &CommandDriver<SendAllJobsInboundTransaction>::run);
    // 25 and 181 are served by the same class although the table lists the central manager for the
    // first and a cluster daemon for the second. The pair 118 and 182 below is alike.
    t->registerCommand(181, &CommandDriver<SendAllJobsInboundTransaction>::run);
    t->registerCommand(118, &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t->registerCommand(182, &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t->registerCommand(116, &CommandDriver<RefetchJobsInboundTx>::run);
    t->registerCommand(108, &CommandDriver<SendJobMapInboundTransaction>::run);
    t->registerCommand(63, &CommandDriver<StatusUpdateInboundTransaction>::run);
    t->registerCommand(102, &CommandDriver<HierarchicalFailureInboundTransaction>::run);
    t->registerCommand(158, &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    // Job end, removal, termination, not-run, machine failure, preempt,
    // resume, job completion and job check.
    registerJobEndCommands(t);
    // An MPICH step's master port and its end asked by a starter.
    registerMpichCommands(t);
    // Queries, priority and flags, modification, fair-share orders, drain,
    // resume, flush, purge and daemon information.
    registerDaemonControlCommands(t);
    return n;
}
