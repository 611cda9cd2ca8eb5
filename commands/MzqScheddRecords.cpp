/*
 * Works out which schedds to ask, using queries to the central manager. CreateScheddRecords sends
 * operands in one query, notes the schedd of each job in the answer, then groups the operands by
 * schedd; without operands it builds the records from host names and sends nothing.
 * getActiveScheddList filters a machine query by schedd state. Both leave through receiveFailure
 * when the receive fails, but treat "none matched" as an ordinary result.
 */
#include "commands/MzqScheddRecords.h"

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "commands/MzqTesselStat.h"
#include "coremz/api/MzQuery.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Specification.h"

namespace {

[[noreturn]] void receiveFailure(const char *central_manager) {
    std::string host = central_manager && *central_manager ? central_manager : "";
    // With no name given, the message falls back on the central manager known to the API process,
    // if there is one.
    if (host.empty() && ApiProcess::theApiProcess)
        host = ApiProcess::theApiProcess->cmHostName().data();
    MzqPrint(mzqMsg(15, 112,
                    "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon "
                    "on host %3$s.\n",
                    dprintf_command(), "Miroz_negotiator", host.c_str()));
    CmdFrontEnd::fail(1);
}

// A null-terminated copy of texts for setRequest (the texts stay owned by
// the vector).
std::vector<char *> listOf(std::vector<std::string> &texts) {
    // The pointers lead into the strings themselves, so texts must outlive the list and stay
    // unchanged while it is in use.
    std::vector<char *> out;
    for (std::string &t : texts) out.push_back(&t[0]);
    out.push_back(nullptr);
    return out;
}

// Finds the record of a schedd or appends an empty one, so records stand in the order their
// schedds are first met. A later append can move the vector's storage: use the reference before
// the next call.
SCHEDD_RECORD &recordOf(std::vector<SCHEDD_RECORD> &records, const std::string &schedd) {
    for (SCHEDD_RECORD &r : records)
        if (r.schedd_host == schedd) return r;
    records.push_back({schedd, {}, {}});
    return records.back();
}

}  // namespace

std::vector<SCHEDD_RECORD> CreateScheddRecords(const std::vector<std::string> &jobs,
                                               const std::vector<std::string> &steps,
                                               const std::vector<std::string> &hosts,
                                               const char *central_manager,
                                               const char *local_host) {
    std::vector<SCHEDD_RECORD> records;
    if (jobs.empty() && steps.empty()) {
        if (hosts.empty()) {
            records.push_back({local_host ? local_host : "", {}, {}});
        } else {
            for (const std::string &h : hosts) records.push_back({h, {}, {}});
        }
        return records;
    }
    MzQueryJobs query;
    // setRequest takes writable char pointers, so the const operands are copied first.
    std::vector<std::string> job_texts = jobs, step_texts = steps;
    std::vector<char *> job_list = listOf(job_texts), step_list = listOf(step_texts);
    if (!jobs.empty()) query.setRequest(QUERY_JOBID, job_list.data(), ALL_DATA, 0);
    if (!steps.empty()) query.setRequest(QUERY_STEPID, step_list.data(), ALL_DATA, 0);
    query.setCommandCode(MZ_CMD_QUERY_JOB_SCHEDD);
    // Only the job's id and its schedd are read from the answer.
    query.setFields({MZ_JobNumber, MZ_JobIdHost, MZ_JobScheddHost});
    int count = 0, err = 0;
    Element *first = query.getObjs(MZ_CM, central_manager, &count, &err);
    // An answer with nothing matched goes on with empty tables and yields no records.
    if (first == nullptr && err < 0 && err != MZQ_NONE_MATCHED) receiveFailure(central_manager);
    // Which schedd holds which job.
    std::vector<std::string> ids, schedds;
    // ids and schedds run in parallel: entry i of one belongs to entry i of the other. The texts
    // are copied, so they outlast freeObjs().
    for (Element *e = first; e; e = query.nextObj()) {
        Job *job = dynamic_cast<Job *>(e);
        if (job == nullptr) continue;
        ids.push_back(job->id().data());
        schedds.push_back(job->schedd_host.data());
    }
    query.freeObjs();
    auto scheddOf = [&](const std::string &id) -> const std::string * {
        for (size_t i = 0; i < ids.size(); i++)
            if (ids[i] == id) return &schedds[i];
        return nullptr;
    };
    for (const std::string &j : jobs)
        if (const std::string *s = scheddOf(j)) recordOf(records, *s).job_list.push_back(j);
    for (const std::string &st : steps) {
        // Cutting at the last dot leaves the job id even when the host has dots:
        // sub.example.site.17.1 gives sub.example.site.17.
        size_t dot = st.rfind('.');
        std::string job_id = dot == std::string::npos ? st : st.substr(0, dot);
        if (const std::string *s = scheddOf(job_id)) recordOf(records, *s).step_list.push_back(st);
    }
    return records;
}

int getActiveScheddList(std::vector<std::string> &names, const char *central_manager) {
    MzQueryMachines query;
    if (query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0) < 0) InternalErrors();
    int count = 0, err = 0;
    Element *first = query.getObjs(MZ_CM, central_manager, &count, &err);
    if (first == nullptr) {
        if (err < 0 && err != MZQ_NONE_MATCHED) receiveFailure(central_manager);
        return err == MZQ_NONE_MATCHED ? -1 : 0;
    }
    int seen = 0;
    // seen advances for skipped objects too, so it bounds the objects read, not the names added.
    for (Element *e = first; e && seen < count; e = query.nextObj(), seen++) {
        MzMachine *m = dynamic_cast<MzMachine *>(e);
        if (m != nullptr && m->schedd_state != MzMachine::SCHEDD_DOWN)
            names.push_back(m->name().data());
    }
    query.freeObjs();
    // Names already in the vector on entry are included in this number.
    return int(names.size());
}
