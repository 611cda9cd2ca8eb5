/*
 * Pairs a job, which may be null, with its schedd's address and holds a reference on it from
 * constructor to destructor.
 */
#include "coremz/api/JobManagement.h"

#include "coremz/model/Job.h"

JobManagement::JobManagement(Job *job, const string &scheddHost, int scheddPort)
    : _job(job), _schedd_host(scheddHost), _schedd_port(scheddPort) {
    if (_job) _job->get_ref(__PRETTY_FUNCTION__);
}

JobManagement::~JobManagement() {
    if (_job) _job->rel_ref(__PRETTY_FUNCTION__);
}

string JobManagement::jobId() const { return _job ? _job->id() : string(); }
