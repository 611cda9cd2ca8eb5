// The count of jobs put in the negotiator's new-jobs list: moved under the
// list's lock ("new_jobs_list"), after the job is in, by every arrival. A
// reader that looked at the list when the count was c need not look again
// while the count is c: nothing arrived since.
#ifndef CM_NEWJOBARRIVALS_H
#define CM_NEWJOBARRIVALS_H

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> new_job_arrivals{0};

#endif
