// The adapter listing of the machine status command (-a): each machine's
// name and its adapters, one per line.
#ifndef COMMANDS_MZSTATUSADAPTERLISTING_H
#define COMMANDS_MZSTATUSADAPTERLISTING_H

#include <string>

class MzMachine;

struct ADAPTER_STATUS_LONG {
    std::string machine_name;
    std::string adapter_text;  // one or more lines, each ending with a newline
};

// Named adapters only, equal entries once, in the machine's order.
void CreateAdapterStatusLong(MzMachine *machine, ADAPTER_STATUS_LONG *record);
// With no record the separator line, else the name line and the adapters
// followed by an empty line.
std::string DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG *record);

#endif
