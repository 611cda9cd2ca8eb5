#include "coremz/api/MzSubmit.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/api/AnswerPort.h"
#include "coremz/api/ApiClient.h"
#include "coremz/net/PortProbe.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/model/Job.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/api/JobManagement.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

// The messages the call collects, in the order they are to be shown.
class Report {
  public:
    ~Report() { delete _head; }
    void add(MzError *e) {
        if (!e) return;
        if (_head)
            _head->append(e);
        else
            _head = e;
    }
    bool empty() const { return _head == nullptr; }
    // Hands the messages over to the caller's error slot.
    void deliver(MzError **slot) {
        if (!_head) return;
        if (!slot) return;  // the caller asked for no messages
        if (*slot)
            (*slot)->append(_head);
        else
            *slot = _head;
        _head = nullptr;
    }

  private:
    MzError *_head = nullptr;
};

// The job number request. The job follows it on the same connection (one
// connection, one credential): the order that sends the job waits behind
// this one on the queue, and is taken off the queue unsent when no usable
// number comes.
class GetJobidOrder : public WaitedOrder {
  public:
    GetJobidOrder() : WaitedOrder(MZ_CMD_GET_JOBID, KIND_SCHEDD) {}
    void do_command() override {
        _ran = true;
        // The request is the code alone.
        _result = _stream->endofrecord(TRUE) ? 1 : 0;
        if (_result) {
            _stream->decode();
            _result = _stream->skiprecord() && _stream->route(host) && _stream->route(number);
        }
        if (_result) answered = true;
        if (!usable()) drop_follower();
    }
    int reInit(int retryCount) override {
        drop_follower();
        return WaitedOrder::reInit(retryCount);
    }
    // The order that goes next on the connection; it is not owned.
    void setFollower(WaitedOrder *follower) { _follower = follower; }
    bool usable() const { return answered && number >= 0 && !host.empty(); }
    bool answered = false;
    string host;
    int number = -1;

  private:
    void drop_follower() {
        if (_follower && queue()) queue()->purge(_follower);
        _follower = nullptr;
    }
    WaitedOrder *_follower = nullptr;
};

// The files that travel with the job, opened before anything is sent.
struct JobFiles {
    std::vector<std::unique_ptr<FileDesc>> executables;
    std::vector<string> names;
    std::unique_ptr<FileDesc> jcf;
    string jcf_name;
};

class JobArrivedOrder : public WaitedOrder {
  public:
    // number: the request whose answer names the job; it has run (on the
    // same connection) before this order runs.
    JobArrivedOrder(Job *job, JobFiles *files, GetJobidOrder *number)
        : WaitedOrder(MZ_CMD_JOB_ARRIVED, KIND_SCHEDD), _job(job), _files(files), _number(number) {}

    void do_command() override {
        _ran = true;
        // The job under its number.
        _job->number = _number->number;
        _job->queue_key = _number->number;
        _job->schedd_host = _number->host;
        _job->submitting_schedd_host = _number->host;
        // 1. The job.
        if (!Element::route_encode(*_stream, _job) || !_stream->endofrecord(TRUE))
            return failed("sending the job");
        // 2. A1.
        _stream->decode();
        if (!_stream->skiprecord() || !_stream->route(a1))
            return failed("waiting for the job's acceptance");
        if (a1 == MZ_SUBMIT_JOB_UNREADABLE) {
            // The reason follows; the schedd then closes the connection.
            if (!_stream->skiprecord() || !_stream->route(refusal))
                refusal = "(the schedd's reason did not arrive)";
            return;
        }
        if (a1 != 1) return;  // refused: nothing more is exchanged
        // 3. The executables; 4. and 5. the job command file. The schedd
        // reads the flag from clients of this protocol level.
        _stream->encode();
        for (size_t i = 0; i < _files->executables.size(); i++) {
            NetFile f(_files->names[i].data(), _files->executables[i].get(), _stream);
            if (f.send() < 0)
                return failed(string::format("sending the executable %s (%s)",
                                             _files->names[i].data(), f.lastError().data()));
        }
        int flag = _files->jcf ? 1 : 0;
        _stream->encode();
        if (!_stream->route(flag) || !_stream->endofrecord(TRUE))
            return failed("sending the job command file flag");
        if (flag) {
            NetFile f(_files->jcf_name.data(), _files->jcf.get(), _stream);
            if (f.send() < 0)
                return failed(
                    string::format("sending the job command file (%s)", f.lastError().data()));
        }
        // 6. A2, with 7. the copy error after 2. The schedd may keep the
        // job from the moment it has the files: a connection that fails
        // now leaves the outcome unknown.
        _stream->decode();
        if (!_stream->skiprecord() || !_stream->route(a2)) {
            unconfirmed = true;
            return failed("waiting for the schedd to take the files");
        }
        if (a2 == 2) {
            if (!_stream->skiprecord() || !_stream->route(copy_error))
                copy_error = "(the schedd's message did not arrive)";
            return;
        }
        if (a2 != 1) return;
        // 8. Exported credentials: none. The job is queued once A2 = 1 has
        // come; a schedd that misses the count holds the job.
        completed = true;
        _stream->encode();
        int none = MZ_SUBMIT_EXPORTED_CREDS_NONE;
        if (!_stream->route(none) || !_stream->endofrecord(TRUE)) {
            credentials_lost = true;
            return failed("sending the credentials");
        }
    }

    int a1 = -1;
    int a2 = -1;
    string refusal;  // after A1 = MZ_SUBMIT_JOB_UNREADABLE
    string copy_error;
    // A2 = 1 came: the job is queued.
    bool completed = false;
    // The connection failed after the schedd had the files and before its
    // answer came.
    bool unconfirmed = false;
    // The credential count after A2 = 1 did not go out.
    bool credentials_lost = false;
    // What the exchange was doing when the connection failed.
    string broke_while;

  private:
    void failed(const string &what) {
        broke_while = what;
        _result = 0;
    }
    Job *_job;
    JobFiles *_files;
    GetJobidOrder *_number;
};

// Splits a blank-separated list of cluster names.
std::vector<string> cluster_words(const char *list) {
    std::vector<string> out;
    if (!list) return out;
    string text(list);
    int start = -1;
    for (int i = 0; i <= text.length(); i++) {
        char c = text[i];
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\0';
        if (!blank && start < 0) start = i;
        if (blank && start >= 0) {
            out.push_back(text.substr(start, i - start));
            start = -1;
        }
    }
    return out;
}

// A cluster request names at most one cluster: choosing among several, or
// any, is the cluster metric exit's work, which this library does not
// have. False with the message added otherwise; source says where the list
// came from.
// The name of this cluster in its multicluster environment; "" without one.
string local_cluster_name() {
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, "local_cluster_name");
    if (!cl || !cl->multicluster) return string();
    RefHolder<MzMCluster> mc =
        RefHolder<MzMCluster>::adopt(cl->getMCluster(), "local_cluster_name");
    return mc ? mc->name() : string();
}

bool single_cluster(Report &report, const std::vector<string> &clusters, const string &source) {
    const char *cmd = dprintf_command();
    // In a multicluster environment the schedd's cluster metric exit
    // chooses among several clusters.
    if (!local_cluster_name().empty()) return true;
    for (const string &c : clusters)
        if (c.caseCompare("any") == 0) {
            report.add(new MzError(
                0, MzError::ERROR, nullptr, 60, 6,
                "%1$s: %2$s asks for any cluster; choosing a cluster needs the cluster metric "
                "exit, which is not available. Name a single cluster.\n",
                cmd, source.data()));
            return false;
        }
    if (clusters.size() > 1) {
        string names;
        for (const string &c : clusters) names += (names.empty() ? "" : " ") + c;
        report.add(new MzError(
            0, MzError::ERROR, nullptr, 60, 5,
            "%1$s: %2$s names %3$d clusters (%4$s); choosing one of several clusters needs the "
            "cluster metric exit, which is not available. Name a single cluster.\n",
            cmd, source.data(), int(clusters.size()), names.data()));
        return false;
    }
    return true;
}

// The cluster request of the environment: false with the message added
// when it cannot be served.
bool read_cluster_request(Report &report, std::vector<string> &clusters, bool &scaleAcross) {
    clusters = cluster_words(getenv("MZ_CLUSTER_LIST"));
    scaleAcross = false;
    if (!single_cluster(report, clusters, "MZ_CLUSTER_LIST")) return false;
    const char *option = getenv("MZ_CLUSTER_OPTION");
    if (option && *option) {
        string o(option);
        o.strip();
        if (o.caseCompare("scale_across") == 0) {
            scaleAcross = true;
        } else if (!o.empty()) {
            report.add(new MzError(
                0, MzError::ERROR, nullptr, 60, 7,
                "%1$s: MZ_CLUSTER_OPTION has the value \"%2$s\"; only \"scale_across\" or no "
                "value is allowed.\n",
                dprintf_command(), o.data()));
            return false;
        }
    }
    return true;
}

// The answers of a job that goes to another cluster, kept in the order
// they came until the call reports them.
class RemoteAnswers {
    // Before the port: they outlive its threads.
    std::mutex _m;
    std::vector<std::string> _texts;

  public:
    RemoteAnswers()
        : port([this](const std::string &text) {
              std::lock_guard<std::mutex> l(_m);
              _texts.push_back(text);
          }) {}
    // Adds what came to the report, as information.
    void report(Report &r) {
        std::lock_guard<std::mutex> l(_m);
        for (const std::string &t : _texts)
            r.add(new MzError(0, MzError::INFORMATION, nullptr, 0, 0, "%1$s", t.c_str()));
        _texts.clear();
    }
    AnswerPort port;
};

// The longest wait for the outcome of a job sent to another cluster (s):
// the outbound schedd tries each inbound schedd of the cluster six times
// before it gives up, and says so; this bounds a wait for an answer lost
// on its way.
const int REMOTE_OUTCOME_WAIT = 900;

// The job, from the file: null, with the message added, when the file
// has an error. The notes of the file are added either way.
Job *job_from_file(Report &report, char *jcf, char *monitor_program, char *monitor_arg) {
    const char *cmd = dprintf_command();
    JcfJobBuilder builder;
    if (monitor_program) builder.monitor_program = monitor_program;
    if (monitor_arg) builder.monitor_arg = monitor_arg;
    if (MzConfig *c = MzNetProcess::theConfig)
        builder.quiescor = c->param_bool("QUIESCOR_ENABLEMENT", false);
    JcfError jerr;
    ParsedJob parsed;
    Job *job = builder.buildFile(jcf, jerr, &parsed);
    for (const JcfError &note : parsed.notes)
        report.add(new MzError(0, MzError::INFORMATION, nullptr, 60, 2, "%1$s: Note: %2$s\n", cmd,
                               note.text().data()));
    if (!job) {
        report.add(new MzError(0, MzError::ERROR, nullptr, 60, 1,
                               "%1$s: The job command file has an error: %2$s\n", cmd,
                               jerr.text().data()));
        return nullptr;
    }
    return job;
}

// The cluster the job goes to: the environment's request over the file's
// (clusters), scale-across from the environment. False, with the message
// added, when the file names more than one cluster.
bool direct_job(Report &report, Job *job, const std::vector<string> &clusters, bool scaleAcross,
                const char *jcf) {
    if (!clusters.empty()) {
        job->requested_clusters.clear();
        for (const string &c : clusters) job->requested_clusters.insert(c);
    } else {
        std::vector<string> fromFile;
        for (int i = 0; i < job->requested_clusters.size(); i++)
            fromFile.push_back(job->requested_clusters[i]);
        if (!single_cluster(report, fromFile,
                            string::format("The cluster_list statement of %s", jcf)))
            return false;
    }
    // A job for another cluster carries the cluster it goes to; the schedd
    // fills in where it comes from.
    // Several names, or "any", leave the choice to the schedd's cluster
    // metric exit.
    if (job->requested_clusters.size() >= 1) {
        string target = job->requested_clusters[0];
        string local = local_cluster_name();
        bool choice = job->requested_clusters.size() > 1 || target.caseCompare("any") == 0;
        if (!local.empty() && (choice || target != local)) {
            ClusterInfo *info = new ClusterInfo();
            for (int i = 0; i < job->requested_clusters.size(); i++)
                info->cluster_list.insert(job->requested_clusters[i]);
            info->requested_cluster = choice ? string() : target;
            info->metric_request = choice ? 1 : 0;
            job->setClusterInfo(info);
        }
    }
    if (scaleAcross) {
        UiLink<Step> *cursor = nullptr;
        for (Step *s = job->getFirstStep(cursor); s; s = job->getNextStep(cursor)) {
            StepVars &v = s->editStepVars();
            v.cluster_option = "scale_across";
            v.flags |= StepVars::FLAG_SCALE_ACROSS;
            v.sv_flags |= StepVars::SV_SCALE_ACROSS;
        }
    }
    return true;
}

// Every file the job takes along, open; false, with the message added,
// when one cannot be read.
bool open_job_files(Report &report, Job *job, char *jcf, JobFiles &files) {
    const char *cmd = dprintf_command();
    for (int i = 0; i < job->executables.size(); i++) {
        const string &path = job->executables[i];
        const char *why = "";
        FileDesc *fd = mzapi::openForSending(path.data(), 0, &why);
        if (!fd) {
            report.add(new MzError(0, MzError::ERROR, nullptr, 60, 8,
                                   "%1$s: Cannot read the executable \"%2$s\": %3$s.\n", cmd,
                                   path.data(), why));
            return false;
        }
        files.executables.emplace_back(fd);
        files.names.push_back(path);
    }
    const char *why = "";
    FileDesc *fd = mzapi::openForSending(jcf, 0, &why);
    if (!fd) {
        report.add(new MzError(0, MzError::ERROR, nullptr, 60, 16,
                               "%1$s: Cannot read the job command file \"%2$s\": %3$s.\n", cmd, jcf,
                               why));
        return false;
    }
    files.jcf.reset(fd);
    files.jcf_name = jcf;
    return true;
}

// Whether the schedd on host gave the job a number; the message added
// when it did not.
bool numbered(Report &report, GetJobidOrder &getJobid, const string &host, int port) {
    const char *cmd = dprintf_command();
    bool ran = getJobid.ran(), answered = getJobid.answered;
    const string &schedd = getJobid.host;
    int number = getJobid.number;
    if (getJobid.noThread()) {
        report.add(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 22,
                               "%1$s: Cannot send the job to the schedd on %2$s (port %3$d): no "
                               "thread could be started to send it; nothing was sent.\n",
                               cmd, host.data(), port));
        return false;
    }
    if (!ran) {
        report.add(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 9,
                               "%1$s: Cannot connect to the schedd on %2$s (port %3$d).\n", cmd,
                               host.data(), port));
        return false;
    }
    if (!answered) {
        report.add(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 11,
                               "%1$s: The connection to the schedd on %2$s failed while %3$s.\n",
                               cmd, host.data(), "asking for a job number"));
        return false;
    }
    if (number < 0 || schedd.empty()) {
        if (number < 0 && schedd == "Drained")
            report.add(new MzError(
                0, MzError::ERROR, nullptr, 60, 10,
                "%1$s: The schedd on %2$s gave no job number: Schedd is drained. No jobid "
                "returned.\n",
                cmd, host.data()));
        else
            report.add(new MzError(
                0, MzError::ERROR, nullptr, 60, 15,
                "%1$s: The schedd on %2$s gave an unexpected answer (%3$d) for the job %4$s.\n",
                cmd, host.data(), number, "number request"));
        return false;
    }
    return true;
}

// Whether the schedd (the host the job number came from) queued the job;
// else rc is what the call returns, with the message added.
bool queued(Report &report, JobArrivedOrder &arrived, const string &schedd, const string &id,
            const string &host, int port, int &rc) {
    const char *cmd = dprintf_command();
    rc = -1;
    if (!arrived.ran()) {
        report.add(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 9,
                               "%1$s: Cannot connect to the schedd on %2$s (port %3$d).\n", cmd,
                               host.data(), port));
        return false;
    }
    if (arrived.a1 == 0) {
        report.add(new MzError(0, MzError::ERROR, nullptr, 60, 12,
                               "%1$s: The schedd on %2$s refused the job %3$s.\n", cmd,
                               schedd.data(), id.data()));
        return false;
    }
    if (arrived.a1 == MZ_SUBMIT_JOB_UNREADABLE) {
        report.add(new MzError(0, MzError::ERROR, nullptr, 60, 19,
                               "%1$s: The schedd on %2$s refused the job %3$s: %4$s.\n", cmd,
                               schedd.data(), id.data(), arrived.refusal.data()));
        return false;
    }
    if (arrived.a1 != 1 && arrived.broke_while.empty()) {
        report.add(new MzError(
            0, MzError::ERROR, nullptr, 60, 15,
            "%1$s: The schedd on %2$s gave an unexpected answer (%3$d) for the job %4$s.\n", cmd,
            schedd.data(), arrived.a1, id.data()));
        return false;
    }
    if (arrived.a2 == 0) {
        report.add(new MzError(
            0, MzError::ERROR, nullptr, 60, 13,
            "%1$s: The schedd on %2$s could not take the files of the job %3$s; the job is not "
            "queued.\n",
            cmd, schedd.data(), id.data()));
        return false;
    }
    if (arrived.unconfirmed) {
        report.add(new MzError(
            MzError::SOFT, MzError::ERROR, nullptr, 60, 17,
            "%1$s: Could not confirm that the schedd on %2$s queued the job %3$s: the connection "
            "failed while waiting for its answer, after it had the job and its files; look it up "
            "with mzq.\n",
            cmd, schedd.data(), id.data()));
        rc = MZ_SUBMIT_UNCONFIRMED;
        return false;
    }
    if (arrived.a2 == 2) {
        string text = arrived.copy_error;
        if (text.empty() || text[text.length() - 1] != '\n') text += "\n";
        report.add(new MzError(
            0, MzError::ERROR, nullptr, 60, 14,
            "%1$s: The schedd on %2$s could not copy the cluster input files of the job %3$s: %4$s",
            cmd, schedd.data(), id.data(), text.data()));
        return false;
    }
    if (!arrived.broke_while.empty() && !arrived.credentials_lost) {
        report.add(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 11,
                               "%1$s: The connection to the schedd on %2$s failed while %3$s.\n",
                               cmd, schedd.data(), arrived.broke_while.data()));
        return false;
    }
    if (arrived.a2 != 1 || !arrived.completed) {
        report.add(new MzError(
            0, MzError::ERROR, nullptr, 60, 15,
            "%1$s: The schedd on %2$s gave an unexpected answer (%3$d) for the job %4$s.\n", cmd,
            schedd.data(), arrived.a2, id.data()));
        return false;
    }
    rc = 0;
    return true;
}

// The job is queued here; what became of it in the other cluster is its
// last answer: 0 when it was taken there, else what the call returns, with
// the message added. The wait ends early when the schedd on host ends.
int remote_outcome(Report &report, RemoteAnswers &answers, Job *job, const string &id,
                   const string &host, int port) {
    const char *cmd = dprintf_command();
    int final_rc = 0;
    std::string text;
    AnswerPort::Outcome outcome = answers.port.waitFinal(
        REMOTE_OUTCOME_WAIT, [&] { return !mz_nothing_listens(host.data(), port); }, final_rc,
        text);
    answers.port.stop();
    answers.report(report);
    string cluster;
    if (job->clusterInfo()->cluster_list.size() > 0) cluster = job->clusterInfo()->cluster_list[0];
    if (outcome != AnswerPort::FINAL) {
        report.add(new MzError(
            MzError::SOFT, MzError::ERROR, nullptr, 60, 21,
            "%1$s: The outcome of the job %2$s on its way to another cluster did not come%3$s; "
            "look it up with mzq -X %4$s.\n",
            cmd, id.data(), outcome == AnswerPort::GONE ? " before the schedd ended" : " in time",
            cluster.data()));
        return MZ_SUBMIT_UNCONFIRMED;
    }
    if (final_rc != 0) {
        if (text.empty())
            text = string::format("%s: Job %s was not taken by the cluster %s (%d).\n", cmd,
                                  id.data(), cluster.data(), final_rc)
                       .data();
        if (text.back() != '\n') text += "\n";
        report.add(new MzError(0, MzError::ERROR, nullptr, 0, 0, "%1$s", text.c_str()));
        return final_rc;
    }
    return 0;
}

}  // namespace

int mz_submit_xtnd(char *jcf, JobManagement **jobManagement, Job **jobOut, char *monitor_program,
                   char *monitor_arg, int, char *, MzError **error, int) {
    if (jobManagement) *jobManagement = nullptr;
    if (jobOut) *jobOut = nullptr;
    Report report;
    struct Deliver {
        Report &r;
        MzError **slot;
        ~Deliver() { r.deliver(slot); }
    } deliver{report, error};
    const char *cmd = dprintf_command();

    if (!jcf || !*jcf) {
        report.add(new MzError(0, MzError::ERROR, nullptr, 60, 4,
                               "%1$s: No job command file was given.\n", cmd));
        return -1;
    }

    // The process object and the configuration.
    ApiProcess *process = ApiProcess::create(0);
    try {
        ApiProcess::reconfig(process, 0);
    } catch (const MzError &e) {
        report.add(new MzError(e));
        return -1;
    }

    std::vector<string> clusters;
    bool scaleAcross = false;
    if (!read_cluster_request(report, clusters, scaleAcross)) return -1;

    // The job, from the file. Nothing goes to the schedd before the whole
    // file has been read and every file the job takes along is open.
    Job *job = job_from_file(report, jcf, monitor_program, monitor_arg);
    if (!job) return -1;
    RefHolder<Job> hold = RefHolder<Job>::adopt(job, "mz_submit_xtnd");
    if (!direct_job(report, job, clusters, scaleAcross, jcf)) return -1;

    // A job for another cluster: its outcome comes to a port of this
    // call's own, from the schedd that sends it on, once it has reached
    // the other cluster (or failed to).
    std::unique_ptr<RemoteAnswers> answers;
    if (job->clusterInfo()) {
        answers.reset(new RemoteAnswers());
        if (!answers->port.open()) {
            report.add(new MzError(0, MzError::ERROR, nullptr, 60, 20,
                                   "%1$s: No port for the answers of the job's submission to "
                                   "another cluster can be opened.\n",
                                   cmd));
            return -1;
        }
        job->api_port = answers->port.port();
    }

    JobFiles files;
    if (!open_job_files(report, job, jcf, files)) return -1;

    // The schedd of this machine.
    string host = process->hostName();
    int port = process->scheddPort();
    RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
        new MachineQueue(host.data(), port, MZ_SOCKET_STREAM), "mz_submit_xtnd");

    // A job number and the job, queued together: they go out one after
    // the other on one connection. Our references keep them readable after
    // they have left the queue (WaitedOrder::wait).
    RefHolder<GetJobidOrder> getJobid(new GetJobidOrder(), "mz_submit_xtnd");
    RefHolder<JobArrivedOrder> arrived(new JobArrivedOrder(job, &files, getJobid.get()),
                                       "mz_submit_xtnd");
    getJobid->setFollower(arrived.get());
    // Both are on the queue before it sends: the number request takes the
    // job off when no usable number comes, which it can only do while the
    // job waits behind it (queued after a refusal, the job would go out on
    // a connection of its own).
    queue->drain();
    queue->enQueue(getJobid.get(), nullptr);
    queue->enQueue(arrived.get(), nullptr);
    queue->unBlockQueue(nullptr);
    getJobid->wait();
    arrived->wait();
    // Let the batch end before the queue goes.
    queue->waitIdle(5000);
    if (!numbered(report, *getJobid, host, port)) return -1;
    string schedd = getJobid->host;
    string id = job->id();
    int rc = 0;
    if (!queued(report, *arrived, schedd, id, host, port, rc)) return rc;

    if (arrived->credentials_lost)
        report.add(new MzError(
            0, MzError::INFORMATION, nullptr, 60, 18,
            "%1$s: The job %2$s is queued, but the connection to the schedd on %3$s failed before "
            "the end of the submission; the schedd may hold the job. Look it up with mzq.\n",
            cmd, id.data(), schedd.data()));

    if (answers) {
        rc = remote_outcome(report, *answers, job, id, host, port);
        if (rc != 0) return rc;
    }

    JobManagement *jm = new JobManagement(job, schedd, port);
    if (jobManagement)
        *jobManagement = jm;
    else
        delete jm;  // nobody would keep the job
    if (jobOut && jobManagement) *jobOut = job;
    dprintfx(D_FULLDEBUG, "mz_submit_xtnd: job %s submitted to the schedd on %s.\n", id.data(),
             host.data());
    return 0;
}
