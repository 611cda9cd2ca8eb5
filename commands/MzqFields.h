// The fields mzq asks the central manager for: what the chosen listing
// prints of each job and step, and what the records need to order, count
// and name the steps. The answer then carries only those (the query's data
// filter); the listing reads the same as from every field.
//
// The schedd's standard listing (-x) asks its schedds the same way. A
// listing that prints nearly everything (-l, the analysis, -x -l, -x -d)
// asks for every field: an empty list.
#ifndef COMMANDS_MZQFIELDS_H
#define COMMANDS_MZQFIELDS_H

#include <vector>

class MzqFields {
  public:
    // format and kind as MzqJobInfo takes them; categories: those of -f
    // or -r.
    static std::vector<int> wanted(int format, int kind, const std::vector<int> &categories);
};

#endif
