// The long listing of the job queue query command (-l): one block of
// labelled lines per step, with the -x additions (environment, the
// priorities without numbers, the job queue key, user space windows, the
// usage on the running machine and the tree of the step's machines).
#ifndef COMMANDS_MZQLONGLISTING_H
#define COMMANDS_MZQLONGLISTING_H

#include <string>
#include <vector>

#include "MzqRecords.h"

class MzqLongListing {
  public:
    // Query kind 2: the data came from the schedds (-x).
    enum { KIND_SCHEDD = 2 };
    // query_main: the cluster asked is the scale-across main cluster.
    MzqLongListing(int query_kind, bool query_main) : _kind(query_kind), _main(query_main) {}

    // The block of one step; empty for a null record or one without a job.
    std::string step(const MzqStepRec *s);

    // The "Job Step Status on Allocated Hosts" tree of machines with up to
    // fan_out children per machine, or "" when there is no machine or the
    // fan-out is not above 0.
    static std::string hostTree(const std::vector<MzqMachRec> &machines, int fan_out,
                                const char *cluster);

    // The fan-out of the last parallel step that reached its block's end.
    int fanOut() const { return _fan_out; }

  private:
    bool schedd() const { return _kind == KIND_SCHEDD; }
    std::string header(const MzqStepRec &s);
    std::string checkpoint(const MzqStepRec &s);
    std::string command(const MzqStepRec &s);
    std::string stepType(const MzqStepRec &s);
    std::string hostsAndLimits(const MzqStepRec &s);
    std::string accounting(const MzqStepRec &s);
    std::string detail(const MzqStepRec &s);
    std::string nodes(const MzqStepRec &s);
    std::string machineLine(const MzqStepRec &s, const MzqMachRec &m, bool first);

    int _kind;
    bool _main;
    int _fan_out = 0;
    std::vector<MzqMachRec> _tree;  // the machines of the current step's tree
};

#endif
