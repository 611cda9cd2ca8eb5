// The flat records of the job queue query command: what the listings need
// of each job and step, copied once from the core objects. Each record
// holds one reference on its core job or step while it lives; freeing the
// records releases them again.
#ifndef COMMANDS_MZQRECORDS_H
#define COMMANDS_MZQRECORDS_H

#include <cstdint>
#include <string>
#include <vector>

class Job;
class Step;

struct MzqJobRec {
    Job *job = nullptr;
    int job_number = 0;
    std::string host;   // the schedd host of the job
    std::string owner;  // the user name of the job's credential
    int64_t queue_date = 0;
};

struct MzqStepRec {
    Step *step = nullptr;
    MzqJobRec *job = nullptr;  // owned by the same MzqRecords
    int job_number = 0;
    int step_number = 0;
    std::string host;
    int job_type = 0;
    int flags = 0;  // MzqStateNames::REC_* bits
    int state = 0;
    int user_priority = 0;
    int q_sysprio = 0;
    std::string class_name;
    std::string group_name;
    int64_t hold_until = 0;     // the start date of a deferred step; 0: none
    std::string first_machine;  // the machine of the first task instance; "" when none
    std::string cluster_option;
    std::string preempt_reason;
};

class MzqRecords {
  public:
    MzqRecords() = default;
    ~MzqRecords() { clear(); }
    MzqRecords(const MzqRecords &) = delete;
    MzqRecords &operator=(const MzqRecords &) = delete;

    // Copies a job and its steps into records; null is ignored.
    void add(Job *job);
    // Frees every record and releases its reference.
    void clear();

    const std::vector<MzqStepRec *> &steps() const { return _steps; }
    const std::vector<MzqJobRec *> &jobs() const { return _jobs; }

  private:
    std::vector<MzqJobRec *> _jobs;
    std::vector<MzqStepRec *> _steps;
};

#endif
