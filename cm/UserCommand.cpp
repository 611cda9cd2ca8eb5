/*
 * Gives each command defined here the same short path: do_command() hands the command and its
 * class name to cm_not_served() and does nothing else itself. No body here looks at arguments or
 * at job, machine or reservation data. The user name is set once, in the shared constructor.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/UserCommand.h"

#include "coremz/MzStream.h"

// The command classes inherit this constructor, so each of them is built here and has its user
// name before do_command() can run. The name is read from the stream at that moment and not again
// in this code.
UserCommand::UserCommand(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer), _user_name(stream.userName()) {}

// Each body stands alone, so one command can be given a real handler without touching the others.
// The text must be kept in step with the class name by hand.
void QueryJobs::do_command() { cm_not_served(*this, "QueryJobs"); }
void QueryMachines::do_command() { cm_not_served(*this, "QueryMachines"); }
void GetActiveScheddsInboundTransaction::do_command() { cm_not_served(*this, "GetActiveScheddsInboundTransaction"); }
void QueryClusters::do_command() { cm_not_served(*this, "QueryClusters"); }
void ModifyJobInboundTransaction::do_command() { cm_not_served(*this, "ModifyJobInboundTransaction"); }
void PrioCommand::do_command() { cm_not_served(*this, "PrioCommand"); }
void RemoveCommand::do_command() { cm_not_served(*this, "RemoveCommand"); }
void HoldCommand::do_command() { cm_not_served(*this, "HoldCommand"); }
void OrderUserCommand::do_command() { cm_not_served(*this, "OrderUserCommand"); }
void OrderJobCommand::do_command() { cm_not_served(*this, "OrderJobCommand"); }
void StartCommand::do_command() { cm_not_served(*this, "StartCommand"); }
void PreemptJobInboundTransaction::do_command() { cm_not_served(*this, "PreemptJobInboundTransaction"); }
void QueryClassesInboundTransaction::do_command() { cm_not_served(*this, "QueryClassesInboundTransaction"); }
void MakeReservationInboundTransaction::do_command() { cm_not_served(*this, "MakeReservationInboundTransaction"); }
void ChangeReservationInboundTransaction::do_command() { cm_not_served(*this, "ChangeReservationInboundTransaction"); }
void RemoveReservationInboundTransaction::do_command() { cm_not_served(*this, "RemoveReservationInboundTransaction"); }
void JobBindInboundTransaction::do_command() { cm_not_served(*this, "JobBindInboundTransaction"); }
void QueryReservationsInboundTransaction::do_command() { cm_not_served(*this, "QueryReservationsInboundTransaction"); }
void MoveJobInboundTransaction::do_command() { cm_not_served(*this, "MoveJobInboundTransaction"); }
void QueryZorbane::do_command() { cm_not_served(*this, "QueryZorbane"); }
void QueryFairShareInboundTransaction::do_command() { cm_not_served(*this, "QueryFairShareInboundTransaction"); }
void FairShareOrderInboundTransaction::do_command() { cm_not_served(*this, "FairShareOrderInboundTransaction"); }
