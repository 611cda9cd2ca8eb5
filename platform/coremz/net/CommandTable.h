// A daemon's command table: for each command code it serves, the name of
// the command and the driver that runs its inbound transaction. Listeners
// look codes up here; a code without an entry is not served.
//
// The table is filled while the daemon starts, before its listeners run;
// look-ups take no lock.
#ifndef COREMZ_COMMANDTABLE_H
#define COREMZ_COMMANDTABLE_H

#include <vector>

#include "coremz/runtime/string.h"

class Machine;
class MzStream;

// Runs one inbound transaction from stream; 1 when it succeeded and the
// connection is still usable, 0 otherwise.
typedef int (*CommandDriverFn)(MzStream &stream, Machine *peer, void *arg);

struct CommandTableEntry {
    string name;
    CommandDriverFn driver = nullptr;
};

class CommandTable {
  public:
    // Room for every command code of the system (0 to the highest code).
    // daemon (an MzCommandDaemon, or -1 for none) is the column of the
    // core's command table the names come from.
    explicit CommandTable(int daemon = -1);

    // Enters code with its name and driver, replacing an entry there. 0 for
    // code 0 (the end of a batch, never a command), a code outside the
    // table or a null driver; 1 otherwise.
    int registerCommand(int code, const char *name, CommandDriverFn driver);
    // The same with the name the core's command table gives the code for
    // this table's daemon (registered_name), or its name for logs
    // (transaction_name) where that column has none.
    int registerCommand(int code, CommandDriverFn driver);
    // The entry of code, or null when the code has none.
    const CommandTableEntry *lookup(int code) const;
    // The stored name of code, or null.
    const char *name(int code) const;
    int size() const { return int(_entries.size()); }

  private:
    int _daemon;
    std::vector<CommandTableEntry> _entries;
};

#endif
