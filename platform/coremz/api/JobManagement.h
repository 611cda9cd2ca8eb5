// What the submit call hands its caller besides the job: the submitted job
// (the object holds one reference on it, so the job stays valid while the
// object lives) and where it went. The caller deletes the object when it
// is done with the job.
#ifndef COREMZ_JOBMANAGEMENT_H
#define COREMZ_JOBMANAGEMENT_H

#include "coremz/runtime/string.h"

class Job;

class JobManagement {
  public:
    // Takes a reference on job.
    JobManagement(Job *job, const string &scheddHost, int scheddPort);
    // Releases the job's reference.
    virtual ~JobManagement();
    JobManagement(const JobManagement &) = delete;
    JobManagement &operator=(const JobManagement &) = delete;

    Job *job() const { return _job; }
    // "<schedd host>.<number>".
    string jobId() const;
    // The schedd the job was sent to.
    const string &scheddHost() const { return _schedd_host; }
    int scheddPort() const { return _schedd_port; }

  private:
    Job *_job;
    string _schedd_host;
    int _schedd_port;
};

#endif
