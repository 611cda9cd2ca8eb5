// The schedd's side of one run of the user proxy program: a child that acts
// as a job's owner, driven over XDR records on its standard input and
// output. The schedd never touches the owner's files itself.
//
// Every exchange opens alike: the schedd sends the owner's credential, the
// child answers with its ready flag (1, or 0 and its reason). Then, by the
// child's mode:
//   "-d"   the schedd sends the list of files to delete
//   "-rw"  the source list and the destination list in one record
//   "-r"   the list; per file the child's ready-to-send flag, the peer's
//          ready-to-receive flag and the file, relayed from the child to
//          the transaction stream (the other cluster's schedd)
//   "-w"   the list; per file the peer's ready-to-send flag, the child's
//          ready-to-receive flag, the file relayed from the transaction
//          stream to the child, the child's acknowledgement of the file
// and it ends with the child's final acknowledgement (-1 a failure the
// child logged, 0 a failure with its reason, anything else success).
//
// Results: 0 success; -1 the child or the peer could not go on (not
// ready, acknowledgement -1); -2 a pipe, stream or start failure, or a
// failure with the child's reason. The message text names what failed;
// the child's error output is added to it when the child is ended.
//
// Every wait on the child is bounded by the time-out (the cluster's
// scale-across time-out); childTermination ends the child (SIGTERM, then
// SIGKILL past the bound) and waits for its end, so that no child is left
// behind on any path.
#ifndef SCHEDD_USERPROXYPROCESS_H
#define SCHEDD_USERPROXYPROCESS_H

#include <atomic>

#include "coremz/runtime/Process.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class FileDesc;
class Job;
class MzStream;

class UserProxyProcess : public Process {
  public:
    // For the send and receive forms (version -1) and a re-parse (100 or
    // 140): stream is the connection to the other cluster's schedd, not
    // owned.
    UserProxyProcess(MzStream *stream, const char *mode, Job *job, string &message, int version);
    // For delete ("-d") and local copy ("-rw").
    UserProxyProcess(const char *mode, Job *job, string &message);
    ~UserProxyProcess() override;

    int get_ref(const char *label);
    int rel_ref(const char *label);
    int display_ref() const { return _refs.load(); }

    // The program (default: the configuration's BIN directory and
    // "/mzuserproxy"), the host named in the messages (default: this
    // host's name) and the bound on every wait in seconds (default: the
    // local cluster's scale-across time-out).
    void setProgram(const string &path) { _program = path; }
    const string &program() const { return _program; }
    void setHostName(const string &host) { _host = host; }
    const string &hostName() const { return _host; }
    // This host's name, as the messages give it by default.
    static string localHostName();
    void setTimeout(int seconds) { _timeout_s = seconds > 0 ? seconds : 1; }

    // The child hooks: the child starts as root and takes the owner's
    // identity itself once the credential has arrived.
    void initialize() override;
    void exec_failure() override;

    int spawnChild();
    int giveChildIdentity();
    int childIsReady();
    int receiveAck(const char *operation);
    void childTermination();

    // The re-parse: sends the job command file to the child and reads the
    // job object it built as the owner into the job. 0; -1 the file could
    // not be opened or sent; -2 the opening failed; -3 no usable job object
    // came back (a parse failure gives the child's error output as the
    // message). The child is ended unless keepChild is set (for the input
    // file operation that follows).
    int mergeJobObjects(const char *jobCommandFile, int keepChild);
    int sendUsersJCF(const char *jobCommandFile);
    int getJobObject();
    int routeJobObject();

    // The re-parse argument of a job: "-p", the submit directory, the job
    // number, the submitting schedd host, the number of steps, the first
    // executable name and the version, then fileMode when not empty. A
    // field that is empty, holds a blank or a control character, or is
    // longer than the child takes is refused: false with 2539-878 in
    // message.
    static bool reparseArgument(Job &job, int version, const char *fileMode, string &arg,
                                const string &host, string &message);
    enum { MAX_FIELD = 1023 };

    // File operations; each wrapper starts its own child (or takes the
    // kept one with spawn 0) and ends it.
    int deleteFiles(Vector<string> &list);
    int copyLocalFiles(Vector<string> &sources, Vector<string> &destinations, int spawn);
    int sendFiles(Vector<string> &list);
    int receiveFiles(Vector<string> &list, int spawn);

    // The exchanges (give: run the opening first).
    int doDeleteFiles(Vector<string> &list);
    int doCopyLocalFiles(Vector<string> &sources, Vector<string> &destinations, int give);
    int transmitFilesFromChild(Vector<string> &list);
    int transmitFilesToChild(Vector<string> &list, int give);

    // After a relay between the clusters. Receiving side: the sender waits
    // for nothing more about the files and the link is whole, so a record
    // written next is read as the next one (false when the relay broke off
    // in the middle of a file or the link failed). Sending side: the
    // receiver answered that it could not take a file; it failed there,
    // and it tells the waiting command why.
    bool peerAtRest() const { return _peer_at_rest; }
    bool receiverRefused() const { return _receiver_refused; }
    // Receiving side: the sender answered that it could not send a file
    // (the failure was its own).
    bool senderStopped() const { return _sender_stopped; }
    // Receiving side: the sender was answered that a file cannot be taken
    // (it reads nothing more about the job's files).
    bool refusedSender() const { return _refused_sender; }
    // The receiving side fails before the first file: it takes the
    // sender's first readiness and answers that it is not ready, which
    // brings the link to rest. False when the link failed.
    bool refuseFiles();

    // The message of a catalog number of the proxy's set (the three digits
    // after "2539-"), formatted with the host and, where the text has one,
    // the file or user.
    string catalogMessage(int number, const char *item = "") const;

  private:
    void setMessage(const string &text, bool append = false);
    void init_common(const char *mode);
    bool sendList(Vector<string> &list, Vector<string> *second);
    // Reads one int from the child after moving to its next record.
    bool readChildInt(int &value, bool skip = true);
    // Relays one file in the transfer form from one stream to the other;
    // false with why on failure; streamLost says a stream failed.
    bool relayFile(MzStream &from, MzStream &to, const char *path, string &why);
    void collectErrorOutput();

    string &_message;
    std::atomic<int> _refs{0};
    string _host;
    string _program;
    string _mode;
    Job *_job;
    int _version = -1;
    MzStream *_trans = nullptr;
    FileDesc *_pipes[3] = {nullptr, nullptr, nullptr};
    MzStream *_to_child = nullptr;
    MzStream *_from_child = nullptr;
    int _timeout_s = 300;
    bool _started = false;
    bool _peer_at_rest = false;
    bool _receiver_refused = false;
    bool _sender_stopped = false;
    bool _refused_sender = false;
    bool _ended = false;
};

#endif
