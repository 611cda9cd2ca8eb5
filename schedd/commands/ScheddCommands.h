// The schedd's command table: the codes it serves, who may send each (the
// bases of the inbound transactions by sender are in
// schedd/peers/ScheddInbound.h), and the registration of every handler.
#ifndef SCHEDD_SCHEDDCOMMANDS_H
#define SCHEDD_SCHEDDCOMMANDS_H

#include "schedd/peers/ScheddInbound.h"

class CommandTable;

struct ScheddCommand {
    int code;  // its name comes from the core's command table
    ScheddSender sender;
};

// The codes the schedd serves, ascending, ending with a code of -1.
const ScheddCommand *scheddCommands();
// The sender class of a code of the table; -1 for a code it lacks.
int scheddSenderOf(int code);

// Enters every code of the table with the core's not-built driver behind
// the filter of its sender, then the handlers that are built over theirs.
// The names are those of table t's column of the core's command table (the
// schedd's in the daemon). The number of codes entered.
int registerScheddCommands(CommandTable *table);

#endif
