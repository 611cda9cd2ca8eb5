// mzq -s: for each step asked, the evaluation banner and why it has not
// started: the central manager's reasons with the time it last considered
// the step, the steps it waits to preempt, the hold of a deferred step, the
// missing consumables under ENFORCE_RESOURCE_SUBMISSION, or that a step in
// another state is not analysed. With -l the long block comes first.
#ifndef COMMANDS_MZQSTEPANALYSIS_H
#define COMMANDS_MZQSTEPANALYSIS_H

#include <string>
#include <vector>

class Job;
struct MzqStepRec;

// The analysis of one step record as it is printed (the record's job must
// be set); scheduler_is_api puts the external scheduler's warning before
// an Idle or Not Queued step. Lines the diagnostics print themselves go to
// standard output in order with the returned text's pieces.
void AnalyseStep(const MzqStepRec *rec, bool long_listing, bool scheduler_is_api);

// Asks the central manager for the jobs and steps and analyses each step;
// ends the command: 0, or 1 after a failure to receive.
[[noreturn]] void Process_MZQDS_Query(std::vector<std::string> jobs, std::vector<std::string> steps,
                                      bool long_listing, const char *central_manager);

#endif
