// The standard listing in its -x form: the steps as the schedds hold them,
// in query order, in narrower columns with the step's CPU time (Id,
// Owner, Submitted, ST, PRI, Class, Running On, Job CPU).
#ifndef COMMANDS_MZQSCHEDDLISTING_H
#define COMMANDS_MZQSCHEDDLISTING_H

#include <string>
#include <vector>

#include "commands/MzqListing.h"
#include "commands/MzqRecords.h"

class MzqScheddListing {
  public:
    explicit MzqScheddListing(bool wide);
    // The heading, separator and step lines in query order (each ending in
    // a newline); "" when no step is listed. The listed steps are added to
    // counts.
    std::string lines(const std::vector<MzqStepRec *> &steps, MzqCounts &counts);
    // The Job CPU text: the step's CPU seconds in 13 characters, "none
    // recorded" without usage.
    static std::string jobCpu(const MzqStepRec &s);

  private:
    struct Column {
        const char *header;
        int number;
        int width;
        bool grows;
    };
    enum { COLS = 8 };
    std::vector<std::string> values(const MzqStepRec &s) const;
    std::string line(const std::vector<std::string> &v) const;
    bool _wide;
    Column _cols[COLS];
};

#endif
