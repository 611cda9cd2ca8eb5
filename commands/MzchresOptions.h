// The options of mzchres: one change entry per option, in command-line
// order, with relative numbers and "+"/"-" lists; the reservation named by
// -R. The entries are kept in a list that grows (a command line may carry
// any number of changes), and turned into the change call's entries by
// ChresEntries.
#ifndef COMMANDS_MZCHRESOPTIONS_H
#define COMMANDS_MZCHRESOPTIONS_H

#include <deque>
#include <string>
#include <vector>

#include "coremz/api/MzReservationChange.h"

namespace chres {

struct Entry {
    int code = 0;
    int number = 0;                  // the int codes
    std::string text;                // the text codes
    std::vector<std::string> names;  // the list codes
    bool operator==(const Entry &o) const {
        return code == o.code && number == o.number && text == o.text && names == o.names;
    }
};

struct Parsed {
    std::vector<Entry> entries;
    std::string id;  // -R as typed
    bool have_id = false;
    bool quiet = false;
    char way = 0;               // n, h, j, f, c or F; 0 for none
    bool incompatible = false;  // -o with -e, -m, -u, -U, -g or -G
};

// How parsing ended: go on (0), or exit with status after the message
// printed, with the short usage first when usage is set.
struct Stop {
    bool stop = false;
    int status = 0;
    bool usage = false;
};

// Parses argv (argv[0] the program) into out; messages name program.
Stop parse(int argc, char **argv, const char *program, Parsed &out);

// Whether code's data is an int, a text or a list of names.
bool int_code(int code);
bool list_code(int code);

// The entries in the form of the change call, their data owned here.
class ChresEntries {
  public:
    explicit ChresEntries(const std::vector<Entry> &entries);
    ChresEntries(const ChresEntries &) = delete;
    ChresEntries &operator=(const ChresEntries &) = delete;
    // Null-terminated.
    MZ_reservation_change **list() { return _pointers.data(); }

  private:
    std::deque<int> _ints;
    std::deque<std::string> _texts;
    std::deque<std::vector<char *>> _name_lists;
    std::deque<MZ_reservation_change> _entries;
    std::vector<MZ_reservation_change *> _pointers;
};

}  // namespace chres

#endif
