// Reading a job command file (or an NQS script) back into the builder's
// steps: each statement by its keyword's kind through the setters, a new
// step after each queue statement, then the script.
#ifndef MIROZ_MONITOR_BUILDER_READER_H
#define MIROZ_MONITOR_BUILDER_READER_H

#include <string>

// Fills the job from path; defaults 1 reads a skeleton file (up to its
// first queue statement, into the current job). 1 when the file was read,
// 0 when it could not be opened, parsed or its script read.
int build_restore(const std::string &path, int defaults);

// Starts a new job and reads path into it; false (after the error dialog)
// when it could not be read.
bool read_input_file(const std::string &path);

// Splits an expression as the writer builds it back into the twelve parts
// (requirements, or preferences with pref); what does not split goes whole
// into the free-form part.
void build_parse_requirements(const std::string &expression, bool pref);

#endif
