// The preemption listing of the job queue query command (-p): per step a
// table of its preemption history, one line per event (event, time,
// preemptor, preemptor end, state). The history is one text: records
// separated by newlines, fields by "#"; fields beyond the fifth are
// ignored, a record with fewer keeps the previous record's values there.
#ifndef COMMANDS_MZQPREEMPTLISTING_H
#define COMMANDS_MZQPREEMPTLISTING_H

#include <string>

#include "MzqRecords.h"

class MzqPreemptListing {
  public:
    MzqPreemptListing();
    std::string header();
    std::string separator();
    // The step's history lines and one empty line; "" for a null step or
    // one without a job.
    std::string history(const MzqStepRec *s) const;

  private:
    struct Column {
        const char *header;
        int number;
        int width;
    };
    Column _cols[5];
};

#endif
