// The machine status listings of chosen fields (-f table, -r raw line),
// of consumable resources (-R) and of MCMs (-M), over sorted records.
#ifndef COMMANDS_MZSTATUSFIELDLISTING_H
#define COMMANDS_MZSTATUSFIELDLISTING_H

#include <string>
#include <vector>

#include "commands/MzstatusRecord.h"

// Category bits.
enum {
    CAT_NAME = 0x1,
    CAT_SCHEDD_AVAIL = 0x2,
    CAT_STARTD_AVAIL = 0x4,
    CAT_SCHEDD_STATE = 0x8,
    CAT_STARTD_STATE = 0x10,
    CAT_IN_QUEUE = 0x20,
    CAT_ACTIVE = 0x40,
    CAT_RUNNING = 0x80,
    CAT_LOAD = 0x100,
    CAT_IDLE = 0x200,
    CAT_OPSYS = 0x400,
    CAT_ARCH = 0x800,
    CAT_VIRTUAL_MEMORY = 0x2000,
    CAT_MEMORY = 0x4000,
    CAT_DISK = 0x8000,
    CAT_MAX_TASKS = 0x10000,
    CAT_CPUS = 0x20000,
    CAT_CUSTOM_METRIC = 0x40000,
    CAT_CLUSTER = 0x80000
};

// The bit of a category word (without its "%"; letter case counts), or
// -1 for a word outside the table. For GetUserFormatList.
int CheckUserFormat(const char *category, int *bits, int count);

// Sets the 64-bit widenings of FreeVMemory, Memory and FreeDisk (a value
// of 2147483648 or more) and the LdAvg widening (beyond +-999.99).
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT> &records);
// Type 1 header, 8 widening (-W: Name and ClusterName), 4 one record.
std::string DisplayUser_F_Format(int type, const std::vector<int> &bits,
                                 const MACH_STATUS_SHORT *record);
// One raw line of a record: the fields joined by "!"; nothing for none.
std::string DisplayUser_R_Format(const std::vector<int> &bits, const MACH_STATUS_SHORT *record);
// The -f table (widths reset first) and the -r lines.
std::string FieldTable(const std::vector<MACH_STATUS_SHORT> &records, const std::vector<int> &bits);
std::string RawLines(const std::vector<MACH_STATUS_SHORT> &records, const std::vector<int> &bits);

// The machine text of the resource (-R) and MCM (-M) listings: "#" after a
// machine whose startd is down, names cut with "-" to 30 characters unless
// -W.
std::string ResourceMachineText(const MACH_STATUS_SHORT &r);
std::string McmMachineText(const MACH_STATUS_SHORT &r);
// Type 1 header, 2 separator, 8 widening (-W), 4 one record.
std::string DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT *record);
// The whole -R listing with its legends, or the (15, 207) message.
std::string ResourceListing(const std::vector<MACH_STATUS_SHORT> &records);
// The whole -M listing, or the (15, 207) message.
std::string McmListing(const std::vector<MACH_STATUS_SHORT> &records);

#endif
