// Parsing a job command file (or an NQS script) into a ParsedJob.
//
// Every statement is checked: its keyword must be in the keyword table and
// its value must read under the keyword's grammar. The first fault ends the
// parse with a JcfError naming the file, the line and the keyword; the job
// passed in is then left as it was. Informational notes (a translated
// checkpoint value, a clamped priority, an ignored job-wide statement in a
// later step) are collected in ParsedJob::notes.
//
// A step begins with the values that the step before it ended with for
// notification, checkpoint, coschedule, job_type, restart,
// restart_from_ckpt and restart_on_same_nodes; every other keyword starts
// unset in each step. job_name and cluster_list belong to the job and are
// taken from the first step only.
//
// Nothing in the file names the submitting user: the job's owner is always
// the process that submits it.
#ifndef COREMZ_JOBCOMMANDFILE_H
#define COREMZ_JOBCOMMANDFILE_H

#include "coremz/jcf/JcfError.h"
#include "coremz/jcf/JcfParsedJob.h"
#include "coremz/jcf/JcfReader.h"

#include <cstdio>

class JobCommandFile {
  public:
    static bool parseFile(const char *path, ParsedJob &job, JcfError &err);
    // Reads the stream to its end; `name` names it in messages.
    static bool parseStream(FILE *fp, const char *name, ParsedJob &job, JcfError &err);
    static bool parseText(const char *text, const char *name, ParsedJob &job, JcfError &err);
    static bool parseSource(const JcfSource &src, ParsedJob &job, JcfError &err);
};

#endif
