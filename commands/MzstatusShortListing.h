// The standard machine table of the machine status command: ten columns
// per machine.
#ifndef COMMANDS_MZSTATUSSHORTLISTING_H
#define COMMANDS_MZSTATUSSHORTLISTING_H

#include <string>
#include <vector>

#include "commands/MzstatusRecord.h"

// Sets ShortFormat_wide when a record has more than 9999 queued jobs or
// more than 999 active jobs or running tasks.
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT> &records);
// A load average as the table shows it: p_ndec's format of the stored
// value applied to the value bounded at 99999.
std::string load_text(double stored);
// Type 1: the header line; 8: the Name column widened to the record's
// name (-W); 4: the record's line; any other type: nothing.
std::string DisplayShortFormat(int type, const MACH_STATUS_SHORT *record);
// The whole table of sorted records (widths reset first).
std::string StandardTable(const std::vector<MACH_STATUS_SHORT> &records);

#endif
