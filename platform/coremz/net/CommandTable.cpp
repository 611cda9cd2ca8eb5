/*
 * Maps command codes to drivers through a vector indexed by code and sized at construction. Codes
 * outside it are refused on registration, and an entry without a driver counts as unregistered, so
 * lookup() and name() return null for it.
 */
#include "coremz/net/CommandTable.h"

#include "coremz/net/AllCommands.h"

CommandTable::CommandTable(int daemon) : _daemon(daemon) {
    int n = command_table_size();
    // Takes the last code as the highest, so the command table must be in ascending order: 104
    // last gives slots 0 to 104, of which slot 0 is never registered.
    int highest = n > 0 ? command_table_code(n - 1) : 0;
    _entries.resize(size_t(highest) + 1);
}

int CommandTable::registerCommand(int code, const char *name, CommandDriverFn driver) {
    if (code <= 0 || code >= size() || driver == nullptr) return 0;
    _entries[size_t(code)].name = name ? name : transaction_name(code);
    _entries[size_t(code)].driver = driver;
    return 1;
}

int CommandTable::registerCommand(int code, CommandDriverFn driver) {
    const char *name = nullptr;
    if (_daemon >= MZ_NEGOTIATOR_TABLE && _daemon <= MZ_MASTER_TABLE)
        name = registered_name(code, MzCommandDaemon(_daemon));
    return registerCommand(code, name ? name : transaction_name(code), driver);
}

const CommandTableEntry *CommandTable::lookup(int code) const {
    if (code <= 0 || code >= size() || _entries[size_t(code)].driver == nullptr) return nullptr;
    return &_entries[size_t(code)];
}

const char *CommandTable::name(int code) const {
    const CommandTableEntry *e = lookup(code);
    return e ? e->name.data() : nullptr;
}
