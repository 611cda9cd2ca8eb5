// The custom listings of the job queue query command: -f prints the
// columns of the categories the user chose, in the user's order; -r prints
// the same fields raw, separated by "!", without header. A category is a
// "%" and a short name; each has one bit of a 32-bit value (bit 7 unused).
#ifndef COMMANDS_MZQCUSTOMLISTING_H
#define COMMANDS_MZQCUSTOMLISTING_H

#include <string>
#include <vector>

#include "MzqRecords.h"

class MzqCustomListing {
  public:
    // The category name (without "%"): 0 with its value in *value; -2 (and
    // the value) when it is among the first count entries of list; -1 (and
    // -1) when there is no such category. Case matters.
    static int CheckUserFormat(const char *name, const int *list, int count, int *value);
    // The check GetUserFormatList takes: the value, or -1 for no category.
    static int categoryValue(const char *name, int *list, int count);
    // The name of a category's value ("jn", "sn", ...); "" for none.
    static const char *categoryName(int value);

    // categories: the values in the user's order; wide: -W.
    MzqCustomListing(const std::vector<int> &categories, bool wide);

    // -W: widens the columns whose values may grow to this step's values.
    void measure(const MzqStepRec *s);
    // The heading line (columns widened to their headings first), the
    // separator line and one step's line, each ending in a newline; a null
    // step gives "".
    std::string header();
    std::string separator();
    std::string line(const MzqStepRec *s);
    // The -r line of a step; "" for a null step.
    std::string raw(const MzqStepRec *s) const;

  private:
    struct Column {
        int value;
        const char *header;
        int number;
        int width;
        bool grows;  // widened by -W
    };
    std::string value(const MzqStepRec &s, int category) const;
    std::string rawValue(const MzqStepRec &s, int category) const;
    static const Column *find(int value);

    std::vector<int> _categories;
    std::vector<Column> _columns;  // in the user's order
    bool _wide;
};

#endif
