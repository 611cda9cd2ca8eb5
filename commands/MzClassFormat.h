// The texts of the class query command: the standard table's columns,
// header and rows, the long block of one class, the notes on classes whose
// slots the MAX_STARTERS or MAXJOBS limits hold down, and the small text
// helpers they share.
#ifndef COMMANDS_MZCLASSFORMAT_H
#define COMMANDS_MZCLASSFORMAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "commands/CmdSupport.h"

// The twelve columns of the standard table (six of the first header line
// and the rows, six of the second header line).
struct ClassColumns {
    DISPLAY_RECORD recs[12];
    ClassColumns() { init_default_disp_recs(); }
    // Back to the default widths (before every cluster's listing).
    void init_default_disp_recs();
};

// A quoted text without its quotes: the text after a leading double quote,
// less a trailing one. Null gives "".
std::string RemoveQuotes(const char *text);
// "User <name>", right-aligned in width characters and cut to width.
std::string pad_class_user_name(const char *name, int width);
// Each text of the null-terminated list followed by one blank.
std::string strings_to_string(char **list);

// One row of the standard table (mode 4; wide is -W), or with mode 8 the
// widening of the columns to the row's texts (the text is then empty).
std::string FormatClassShortRecord(ClassColumns &cols, int mode, bool wide, const char *name,
                                   int64_t job_cpu, int64_t proc_cpu, int free_slots, int max_slots,
                                   const char *description);
// The two header lines and the separator line, each ending in a newline.
// Widens the columns to their header texts.
std::string ClassTableHeader(ClassColumns &cols);

// The long block of one class object of the class query (scale_across: the
// local cluster schedules across clusters, so the Allow_Scale_Across line
// is shown).
std::string ClassLongBlock(void *a_class, bool scale_across);

// The classes whose slots are constrained, gathered while one cluster's
// classes are read.
class ClassConstraintNotes {
  public:
    enum { FREE_BY_MAX_STARTERS = 1, MAX_BY_MAX_STARTERS = 2, FREE_BY_MAXJOBS = 4 };
    // Files the class under the lists its constraint bits name.
    void add(const char *name, int bits);
    // The separator and the notes; selected is the -c list (null: all
    // classes, in arrival order; else the selected names in their order).
    std::string notes(char **selected) const;
    void clear();

  private:
    std::vector<std::string> _max_by_starters, _free_by_starters, _free_by_maxjobs;
};

#endif
