// The negotiator's command table: the codes it serves, each with the driver
// of its inbound transaction (names from the core's command table; whom
// each code is accepted from is declared there too).
#ifndef CM_NEGOTIATORCOMMANDS_H
#define CM_NEGOTIATORCOMMANDS_H

class CommandTable;

// Enters the negotiator's codes into table; the number entered.
int registerNegotiatorCommands(CommandTable *table);

#endif
