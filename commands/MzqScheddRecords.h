// The schedds mzq -x asks: the job and step operands grouped by the schedd
// that holds each job (the central manager tells, QueryJobSchedd 147), or
// one record per host of a host list; and the list of active schedds (the
// machines whose schedd is not down, from the central manager's machine
// query).
#ifndef COMMANDS_MZQSCHEDDRECORDS_H
#define COMMANDS_MZQSCHEDDRECORDS_H

#include <string>
#include <vector>

struct SCHEDD_RECORD {
    std::string schedd_host;
    std::vector<std::string> job_list;   // job operands held by this schedd
    std::vector<std::string> step_list;  // step operands whose job it holds
};

// jobs and steps: the operands (host.job and host.job.step), hosts a host
// list; all may be empty. With no operand, one record per host (the local
// machine when hosts is empty). Operands the central manager does not know
// are left out. A failed receive from the central manager prints 2512-301
// and ends the command with status 1.
std::vector<SCHEDD_RECORD> CreateScheddRecords(const std::vector<std::string> &jobs,
                                               const std::vector<std::string> &steps,
                                               const std::vector<std::string> &hosts,
                                               const char *central_manager, const char *local_host);

// Appends the machines whose schedd is not down; the size of names, 0 when
// the central manager returned no machine, -1 when nothing matched. A
// failed receive prints 2512-301 and ends the command with status 1.
int getActiveScheddList(std::vector<std::string> &names, const char *central_manager);

#endif
