// Files of a step's set-up that the job managers share: the checks of the
// names that become path components, the comparison of a staged executable
// with the one a restarted step finds, and the job information file of a
// parallel Quiescor step.
#ifndef STARTER_STEPFILES_H
#define STARTER_STEPFILES_H

#include "coremz/runtime/string.h"

class Element;
class Environment;
class JobStep;

// Whether s may be one component of a path: not empty, no '/', not
// beginning with '.'.
bool usableComponent(const char *s);
// Whether the two files hold the same bytes (neither a link); false when
// either cannot be read.
bool sameContents(const string &a, const string &b);
// The job information file of a parallel Quiescor step: the full job in
// <comm>/mzjob.<step id> (made afresh, no link followed), named to the
// step's programs by MIROZ_JOBINFO_FILE in env. Run as the owner; the
// failure's text (program names the starter), or empty.
string writeJobInfoFile(const string &comm, JobStep *step, Element *job, Environment &env,
                        const char *program);

#endif
