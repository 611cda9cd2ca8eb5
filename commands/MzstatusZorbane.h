// The Zorbane machine listings of the machine status command: the one-line
// table (-b), the long machine listing with its grid of base partitions
// (-b -l), the partition listing (-P) and the base partition listing (-B).
// Each listing is returned as the text the command prints.
#ifndef COMMANDS_MZSTATUSZORBANE_H
#define COMMANDS_MZSTATUSZORBANE_H

#include <string>
#include <vector>

class MzQueryZorbane;
class ZbMachine;
class ZbWire;

// The wire order of the long listing: partition name descending, then
// wire id ascending; 0 when both are equal.
int wireCompare(const ZbWire *a, const ZbWire *b);

// The label, a blank and the texts separated by blanks; a line that would
// pass 80 characters is continued under the label's end.
std::string FormatZbList(const std::string &label, const std::vector<std::string> &items);

// The listings. The switch lists come only with D_SANDBOX enabled; the
// partition listing writes its wire lines under D_ZORBANE.
std::string DisplayZorbaneShortFormat(ZbMachine *m, bool wide);
std::string DisplayZorbaneLongFormat(ZbMachine *m);
std::string DisplayZorbanePartitions(ZbMachine *m);
std::string DisplayZorbaneBasePartitions(ZbMachine *m);

// What a failed machine query says (this listing's and the machine
// listing's): 2512-716 for a refused identity, else 2512-301 naming the
// negotiator on active_cm; the exit status becomes 1.
void ReportQueryError(int err, const char *active_cm);

// Runs the Zorbane query with flags (1, 0x4000 or 0x8000) and the -B or -P
// list and prints the listing chosen by the flags and the -l flag. A failed
// answer prints 2512-716 or 2512-301 (naming active_cm) and sets the exit
// status to 1; the negotiator's refusal prints 2512-306 (the system is
// not active), status unchanged; an answer without a machine prints the
// no-status line. -W widens the name.
void ProcessZorbaneResourceInfo(MzQueryZorbane *query, char **list, int flags, int long_listing,
                                const char *active_cm);

#endif
