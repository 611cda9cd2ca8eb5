// The workload statistics of mzq -w: the CPU and memory figures that the
// startd of each machine of a running step reports for it; and the job
// command file statements of mzq -x -d.
#ifndef COMMANDS_MZQTESSELSTAT_H
#define COMMANDS_MZQTESSELSTAT_H

#include <string>

class Job;
class MzQueryJobs;
class TesselStat;

// Writes a text on the default printer (the command's standard output).
void MzqPrint(const std::string &text);

// The figures of one machine; "" for a null record.
std::string DisplayTesselStatInfo(const char *host, const TesselStat *stat);

// The statistics of the first step of steps on the first host: 0, or -1
// after a failure to receive (exit status 1 kept with set_rc).
int ProcessTesselStat(char **hosts, char **steps);
// The statistics of every running step the job query (selections already
// made) returns, from the startd of each of its machines: 0, or -1 for a
// null query. A startd that cannot be reached is reported and the exit
// status set to 1; the other machines are still asked.
int ProcessJobsForTesselStat(MzQueryJobs *query, const char *central_manager);

// The job's command file statements as the user wrote them, under a
// banner; the no-status message when the job holds none.
std::string DisplayUsersJCF(Job *job);

#endif
