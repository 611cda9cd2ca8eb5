// The submitted job dump of mzsubmit -P: every object the submit call
// filled, one labelled line a value, written straight to a stream (not
// through a printer, so -q does not silence it).
#ifndef COMMANDS_JOBDUMP_H
#define COMMANDS_JOBDUMP_H

#include <cstdint>
#include <ostream>

class Job;

namespace jobdump {

// Writes the job, its credential, environments, step list and every step
// with its adapters, settings, nodes and tasks. Changes nothing.
void printJob(std::ostream &out, Job &job);

// "<class>::<field>" padded with blanks to 26 characters, then ":"; a name
// of 26 characters or more is not padded.
void label(std::ostream &out, const char *name);

// The signed value of a 64-bit number's low 32 bits.
int32_t low32(int64_t v);

}  // namespace jobdump

#endif
