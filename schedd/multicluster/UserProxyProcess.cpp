// The schedd's side of the user proxy child.
#include "schedd/multicluster/UserProxyProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"

namespace {

// Set on both pipe streams in spawnChild, so that the two directions use the same form of the
// data.
const int PEER_VERSION = 194;
const unsigned PIPE_BUFFER = 4096;

struct Text {
    int number;
    const char *format;  // prefix, host, then the item where there is one
    // Says whether the format has a third %s. It must agree with the format, because it decides
    // how many arguments catalogMessage passes.
    bool item;
};

// The messages that take a prefix, the host and at most one item. Number 884 is not among them: it
// also needs the errno and its text and is formatted in spawnChild.
const Text TEXTS[] = {
    {876, "%s2539-876 The Schedd on %s cannot start the mzuserproxy process.\n", false},
    {877,
     "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit "
     "the file %s:\n",
     true},
    {878,
     "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
     false},
    {879,
     "%s2539-879 The Schedd on %s cannot write lists of file names to the mzuserproxy child "
     "process.\n",
     false},
    {880,
     "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file "
     "%s.\n",
     true},
    {881,
     "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the mzuserproxy child "
     "process for file %s.\n",
     true},
    {882,
     "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for "
     "file %s.\n",
     true},
    {883,
     "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the "
     "mzuserproxy process.\n",
     true},
    {885,
     "%s2539-885 The Schedd on %s cannot write the user %s credentials to the mzuserproxy child "
     "process.\n",
     true},
    {886,
     "%s2539-886 The Schedd on %s cannot read the ready flag from the mzuserproxy child process.\n",
     false},
    {887, "%s2539-887 The mzuserproxy child process cannot continue on %s.\n", false},
    {888,
     "%s2539-888 The Schedd on %s cannot read the error message from the mzuserproxy child "
     "process.\n",
     false},
    {889,
     "%s2539-889 The Schedd on %s cannot read the acknowledgement from the mzuserproxy child "
     "process.\n",
     false},
    {890,
     "%s2539-890 The mzuserproxy child process of the Schedd on %s could not copy all files.\n",
     false},
    {891,
     "%s2539-891 The Schedd on %s cannot read the ready to send flag from the mzuserproxy child "
     "process for file %s.\n",
     true},
    {892,
     "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for "
     "file %s.\n",
     true},
    {893,
     "%s2539-893 The Schedd on %s cannot read files over the pipe from the mzuserproxy process for "
     "file %s.\n",
     true},
    {894,
     "%s2539-894 The mzuserproxy child process of the Schedd on %s could not delete all files.\n",
     false},
};

string this_host() {
    char buf[256] = "";
    // Messages need some host name, so a failed call falls back to a fixed one.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// Moves one integer as a record of its own on the transaction stream. Writing ends the record so
// that it is sent; reading first skips to the next record. Without a stream it fails, which
// callers treat like a broken link.
bool peer_int(MzStream *s, int &v, bool write) {
    if (s == nullptr) return false;
    if (write) {
        s->encode();
        return s->route(v) && s->endofrecord(TRUE);
    }
    s->decode();
    return s->skiprecord() && s->route(v);
}

}  // namespace

string UserProxyProcess::localHostName() { return this_host(); }

// The prefix argument is left empty here. Number 880, for example, has an item and is formatted
// with host and file name, while 886 gets the host alone. A number that is not in the table yields
// just its code, 2539-n.
string UserProxyProcess::catalogMessage(int number, const char *item) const {
    for (const Text &t : TEXTS)
        if (t.number == number) {
            // A null item is replaced by an empty string, since %s needs a valid pointer.
            if (t.item) return string::format(t.format, "", _host.data(), item ? item : "");
            return string::format(t.format, "", _host.data());
        }
    return string::format("2539-%d\n", number);
}

// Shared by both constructors. The host is fixed here once, so the messages of one object name the
// same machine.
void UserProxyProcess::init_common(const char *mode) {
    _mode = mode ? mode : "";
    _host = this_host();
    MzConfig *cfg = MzConfig::installed();
    string bin = cfg ? cfg->param_string("BIN") : string();
    _program = string::format("%s/mzuserproxy", bin.data());
    if (cfg) {
        // this_cluster() hands over a reference, which is given back as soon as the timeout has
        // been read.
        if (MzCluster *c = cfg->this_cluster()) {
            setTimeout(c->scale_across_timeout);
            c->rel_ref("UserProxyProcess");
        }
    }
}

UserProxyProcess::UserProxyProcess(MzStream *stream, const char *mode, Job *job, string &message,
                                   int version)
    : _message(message), _job(job), _version(version), _trans(stream) {
    init_common(mode);
}

UserProxyProcess::UserProxyProcess(const char *mode, Job *job, string &message)
    : _message(message), _job(job) {
    init_common(mode);
}

UserProxyProcess::~UserProxyProcess() {
    // A child still running is ended here at the latest.
    if (_started && !_ended) childTermination();
    // The streams go before the pipe descriptors they were built on; the child has been ended
    // above, while the descriptors were still open to collect its output.
    delete _to_child;
    delete _from_child;
    for (FileDesc *&p : _pipes) {
        delete p;
        p = nullptr;
    }
}

int UserProxyProcess::get_ref(const char *label) {
    int n = ++_refs;
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n",
             label ? label : "", n);
    return n;
}

// At zero the object deletes itself, so neither the caller nor this method may touch a member
// afterwards; the return value is therefore a local copy. A count below zero means one release too
// many and is treated as fatal.
int UserProxyProcess::rel_ref(const char *label) {
    int n = --_refs;
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n",
             label ? label : "", n);
    if (n < 0) MZ_EXCEPT("UserProxyProcess reference count below zero");
    if (n == 0) delete this;
    return n;
}

// Goes back to effective user id 0 if it is something else. When that fails the process ends here
// instead of going on under another identity.
void UserProxyProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        static const char text[] = "UserProxyProcess::initialize: Unable to SET_EFFECTIVE_ID(0)\n";
        ssize_t w = write(2, text, sizeof text - 1);
        (void)w;
        // _exit runs no exit handlers and flushes no stdio buffers, which is also why the text
        // above goes out with a plain write.
        _exit(255);
    }
}

void UserProxyProcess::exec_failure() {
    static const char text[] =
        "UserProxyProcess::exec_failure: Error: exec of mzuserproxy failed.\n";
    ssize_t w = write(2, text, sizeof text - 1);
    (void)w;
}

// Callers use the two forms as a pair: the catalog message replaces what was there, then the
// reason is appended to it.
void UserProxyProcess::setMessage(const string &text, bool append) {
    if (append)
        _message += text;
    else
        _message = text;
}

// An object serves for one child: _started is not reset, so a second call returns -2 even after
// the first child has ended.
int UserProxyProcess::spawnChild() {
    static const char *sig = "int UserProxyProcess::spawnChild()";
    if (_started) return -2;
    // The argument vector must end with a null pointer. The strings belong to members and
    // literals, so they outlive the call.
    std::vector<char *> argv = {const_cast<char *>(_program.data()), const_cast<char *>("-i"),
                                const_cast<char *>(_mode.data()), nullptr};
    if (open(nullptr, _pipes, _program.data(), argv.data()) != 0) {
        // Saved first, because formatting and logging may themselves change errno.
        int err = errno;
        setMessage(string::format(
            "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n",
            "", _host.data(), _program.data(), err, strerror(err)));
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, _message.data());
        return -2;
    }
    // Set only once the child exists; childTermination and the destructor do nothing without it.
    _started = true;
    // The timeout is kept in seconds and the descriptors take milliseconds, so 60 becomes 60000.
    for (FileDesc *p : _pipes) p->setTimeout(_timeout_s * 1000);
    // Pipe 0 leads to the child and pipe 1 comes from it. Pipe 2, the child's error output, gets
    // no stream and is read raw in collectErrorOutput.
    _to_child = new MzStream(_pipes[0], 0, PIPE_BUFFER, PIPE_BUFFER);
    _to_child->encode();
    _to_child->setRemoteVersion(PEER_VERSION);
    _from_child = new MzStream(_pipes[1], 0, PIPE_BUFFER, PIPE_BUFFER);
    _from_child->decode();
    _from_child->setRemoteVersion(PEER_VERSION);
    // Moves to the first record at once; this is why childIsReady reads its flag without skipping.
    _from_child->skiprecord();
    return 0;
}

// With skip the stream first moves to the next record; without it the value is taken from the
// record it already stands in. It fails when no child was spawned.
bool UserProxyProcess::readChildInt(int &value, bool skip) {
    if (_from_child == nullptr) return false;
    _from_child->decode();
    if (skip && !_from_child->skiprecord()) return false;
    return _from_child->route(value);
}

// Any flag but 0 means ready. After a 0 the child's reason follows in the same record and is
// appended to message 887; if it cannot be read, message 888 takes its place.
int UserProxyProcess::childIsReady() {
    dprintfx(D_MUSTER, "Receiving ready flag from mzuserproxy child.\n");
    int flag = 0;
    if (!readChildInt(flag, false)) {
        setMessage(catalogMessage(886));
        return 0;
    }
    if (flag != 0) return 1;
    string reason;
    setMessage(catalogMessage(887));
    if (_from_child->route(reason))
        setMessage(reason, true);
    else
        setMessage(catalogMessage(888), true);
    return 0;
}

// Sends the job owner's credential and waits for the child's ready flag. It has to come before any
// list of files, and 0 is returned only when the child has answered that it is ready.
int UserProxyProcess::giveChildIdentity() {
    Credential *cred = _job ? _job->credential() : nullptr;
    const char *user = cred ? cred->user_name.data() : "";
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing user %s credential to mzuserproxy child process.\n",
             __func__, user);
    // Without a child or a credential nothing is written; the message then carries an empty user
    // name if the credential is what is missing.
    if (_to_child == nullptr || cred == nullptr) {
        setMessage(catalogMessage(885, user));
        return -2;
    }
    _to_child->encode();
    if (!Element::route_encode(*_to_child, cred) || !_to_child->endofrecord(TRUE)) {
        setMessage(catalogMessage(885, user));
        return -2;
    }
    return childIsReady() ? 0 : -2;
}

// Maps the child's answer to a result: -1 is passed on as -1 without touching the message, 0 means
// failure and gives -2, and other values give 0. The operation merely selects between message 894
// for delete and 890 for the rest.
int UserProxyProcess::receiveAck(const char *operation) {
    int ack = 0;
    if (!readChildInt(ack)) {
        setMessage(catalogMessage(889));
        return -2;
    }
    dprintfx(D_MUSTER, "%s: received ack = %d from mzuserproxy.\n", __func__, ack);
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    setMessage(catalogMessage(strcmp(operation, "delete") == 0 ? 894 : 890));
    // The reason follows a zero acknowledgement in the same record, so it is read without moving
    // on.
    string reason;
    if (_from_child->route(reason))
        setMessage(reason, true);
    else
        setMessage(catalogMessage(888), true);
    return -2;
}

// Reads the child's error output until its end, an error or the deadline, and appends it to the
// message. The deadline counts from the start of the call and is not extended when data arrives.
void UserProxyProcess::collectErrorOutput() {
    FileDesc *err = _pipes[2];
    if (err == nullptr || err->fd() < 0) return;
    const long long deadline = FileDesc::nowMs() + static_cast<long long>(_timeout_s) * 1000;
    std::string out;
    char buf[4096];
    for (;;) {
        long long left = deadline - FileDesc::nowMs();
        if (left <= 0) break;
        struct pollfd p = {err->fd(), POLLIN, 0};
        // Waits at most a second at a time, and less near the deadline: with 300 ms left it polls
        // for 300. Taking the smaller value first also keeps the cast to int in range.
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        ssize_t n = ::read(err->fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the output: no process holds the writing side open any more.
        if (n <= 0) break;
        // The child's error output is kept within a bound.
        if (out.size() < 64 * 1024) out.append(buf, static_cast<size_t>(n));
    }
    // Going through c_str() means that the text ends at the first zero byte, if there is one.
    if (!out.empty()) _message += out.c_str();
}

// Ends the child in a fixed order: signal, close its input, drain its error output, then wait.
// Calling it again, or without a child, does nothing, so the destructor can rely on it after a
// normal end.
void UserProxyProcess::childTermination() {
    if (!_started || _ended) return;
    // Set before the work starts, so a second call made meanwhile returns at once.
    _ended = true;
    kill(SIGTERM);
    // Nothing more goes to the child: its input ends.
    if (_pipes[0]) _pipes[0]->close();
    // Comes before the wait, because a child blocked on writing to a full pipe could not end. It
    // has its own deadline: with a timeout of 30 seconds, draining and waiting may together take
    // about 60 before the kill.
    collectErrorOutput();
    // The end is also looked for here, not only by the signal thread: that
    // thread may itself be waiting for this one (a shut-down).
    const long long deadline = FileDesc::nowMs() + static_cast<long long>(_timeout_s) * 1000;
    bool killed = false;
    // The loop has no exit but the child's end; passing the deadline leads to SIGKILL, after which
    // the waiting goes on.
    while (wait_for_exit(200) == 0) {
        Process::handle(SIGCHLD);
        // The flag limits the kill and its log line to one time, as the deadline stays exceeded in
        // the following rounds.
        if (!killed && FileDesc::nowMs() > deadline) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: the mzuserproxy child %d did not end; killing it.\n",
                     __func__, pid());
            kill(SIGKILL);
            killed = true;
        }
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: mzuserproxy child %d ended, status %d.\n", __func__, pid(),
             wait_status());
}

// Puts one or two lists into a single record; ending the record is what sends it. The child
// therefore sees both lists of a copy together.
bool UserProxyProcess::sendList(Vector<string> &list, Vector<string> *second) {
    if (_to_child == nullptr) return false;
    _to_child->encode();
    if (!list.route(*_to_child)) return false;
    if (second && !second->route(*_to_child)) return false;
    return _to_child->endofrecord(TRUE);
}

// Passes one file from one stream to the other without storing it: name and size first, then
// blocks that each carry their length, all within one record. With a size of 10, blocks of 6 and 4
// complete it, while a 5 after the 6 is refused because just 4 bytes are left. An empty file is
// only the header and the end of the record. Failures are described in why; the message is left to
// the caller.
bool UserProxyProcess::relayFile(MzStream &from, MzStream &to, const char *path, string &why) {
    from.decode();
    if (!from.skiprecord()) {
        why = "cannot move to the file's record";
        return false;
    }
    string name;
    uint64_t size = 0;
    if (!from.route(name) || !from.route(size)) {
        why = string::format("cannot read the name and size of %s", path);
        return false;
    }
    // Tested before anything is forwarded, so the receiver has not yet been given a header for a
    // file that will not come.
    if (size > NetFile::DEFAULT_MAX_SIZE) {
        why = string::format("%s is larger than a file that may be moved", path);
        return false;
    }
    to.encode();
    if (!to.route(name) || !to.route(size)) {
        why = string::format("cannot forward the name and size of %s", path);
        return false;
    }
    std::vector<char> buf(NetFile::CHUNK);
    uint64_t moved = 0;
    while (moved < size) {
        int len = 0;
        from.decode();
        // The length comes from the other side and is tested in this order before it is used:
        // positive, so that the cast cannot wrap, then within the buffer, then within what is
        // left. The subtraction cannot go below zero, as the loop runs only while moved is smaller
        // than size.
        if (!from.route(len) || len <= 0 || len > NetFile::CHUNK ||
            static_cast<uint64_t>(len) > size - moved ||
            !mz_xdr_opaque(from.xdrs(), buf.data(), static_cast<u_int>(len))) {
            why = string::format("cannot read the contents of %s", path);
            return false;
        }
        to.encode();
        if (!to.route(len) || !mz_xdr_opaque(to.xdrs(), buf.data(), static_cast<u_int>(len))) {
            why = string::format("cannot forward the contents of %s", path);
            return false;
        }
        moved += static_cast<uint64_t>(len);
    }
    // Only now is the last part of the record sent; without this the receiver would wait for the
    // end of the file.
    if (!to.endofrecord(TRUE)) {
        why = string::format("cannot forward the end of %s", path);
        return false;
    }
    return true;
}

int UserProxyProcess::doDeleteFiles(Vector<string> &list) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing list of file names.\n", __func__);
    if (!sendList(list, nullptr)) {
        setMessage(catalogMessage(879));
        return -2;
    }
    // The two kinds of failed acknowledgement, -1 and -2, become one result here.
    return receiveAck("delete") < 0 ? -2 : 0;
}

int UserProxyProcess::doCopyLocalFiles(Vector<string> &sources, Vector<string> &destinations,
                                       int give) {
    // Without give the child must already have the owner's identity from an earlier exchange on
    // the same pipe, as mergeJobObjects makes it.
    if (give) {
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing lists of file names.\n", __func__);
    if (!sendList(sources, &destinations)) {
        setMessage(catalogMessage(879));
        return -2;
    }
    return receiveAck("copy") < 0 ? -2 : 0;
}

// For each file the child's ready flag is passed to the receiver, the receiver answers with its
// own, and then the file is relayed. One acknowledgement from the child closes the whole list. The
// result is 0, -1 when the receiver refuses, or -2 on an error.
int UserProxyProcess::transmitFilesFromChild(Vector<string> &list) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing lists of file names to mzuserproxy child.\n",
             __func__);
    if (!sendList(list, nullptr)) {
        setMessage(catalogMessage(879));
        return -2;
    }
    // Which of the two ends can still be talked to. The closing acknowledgement is read only when
    // both can.
    bool childGood = true, peerGood = true;
    int result = 0;
    for (int i = 0; i < list.size() && result == 0; i++) {
        const char *path = list[i].data();
        int flag = 0;
        if (!readChildInt(flag)) {
            childGood = false;
            setMessage(catalogMessage(891, path));
            dprintfx(D_MUSTER, "%s", _message.data());
            // An unread flag counts as not ready, so that the receiver is told so below instead of
            // being left waiting for an answer.
            flag = 0;
        }
        if (flag == 0) {
            dprintfx(D_MUSTER,
                     "(MUSTER) %s: Child mzuserproxy process is NOT READY to send file %s.\n",
                     __func__, path);
            // The loop is not left yet: the receiver must first hear the 0, and the break follows
            // after it was sent.
            result = -2;
        }
        if (!peerGood || !peer_int(_trans, flag, true)) {
            setMessage(catalogMessage(892, path));
            result = -2;
            peerGood = false;
            break;
        }
        if (result == -2) break;
        int ready = 0;
        if (!peer_int(_trans, ready, false)) {
            setMessage(catalogMessage(880, path));
            return -2;
        }
        if (ready == 0) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Receiver is NOT READY to transmit file %s.\n",
                     __func__, path);
            _receiver_refused = true;
            // The child is already sending the file: it has no
            // acknowledgement to read and is ended as it is.
            result = -1;
            childGood = false;
            break;
        }
        string why;
        if (!relayFile(*_from_child, *_trans, path, why)) {
            result = -2;
            // A relay can fail at either end; a closed descriptor shows which one is gone and
            // thereby whether an acknowledgement can still be expected.
            if (_trans->get_fd() < 0) peerGood = false;
            if (_from_child->get_fd() < 0 || _to_child->get_fd() < 0) childGood = false;
            setMessage(catalogMessage(877, path));
            setMessage(why + "\n", true);
        }
    }
    // The lower value is the worse one: 0 and -1 give -1, and an earlier -2 is not improved by a
    // good acknowledgement. For an empty list the loop is skipped and this alone decides.
    if (childGood && peerGood) result = std::min(result, receiveAck("copy"));
    return result;
}

// Tells a waiting sender no when the child cannot take files. One answer is enough, since a sender
// stops at the first refusal. The link counts as at rest only when this exchange was completed.
bool UserProxyProcess::refuseFiles() {
    _peer_at_rest = false;
    int ready = 0;
    if (!peer_int(_trans, ready, false)) return false;
    // A sender that is not ready itself reads no answer.
    int no = 0;
    if (ready != 0 && !peer_int(_trans, no, true)) return false;
    if (ready != 0) _refused_sender = true;
    _peer_at_rest = true;
    return true;
}

// The other direction: the sender speaks first, then the child, whose answer goes back to the
// sender before the file is relayed. The three flags reset here describe to the caller how this
// run left the link and who stopped it.
int UserProxyProcess::transmitFilesToChild(Vector<string> &list, int give) {
    _peer_at_rest = false;
    _sender_stopped = false;
    _refused_sender = false;
    if (give) {
        int rc = giveChildIdentity();
        if (rc != 0) {
            // With an empty list the sender announces no file, and waiting for its flag would read
            // something else or run into the timeout.
            if (list.size() > 0) refuseFiles();
            return rc;
        }
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing lists of file names.\n", __func__);
    if (!sendList(list, nullptr)) {
        setMessage(catalogMessage(879));
        if (list.size() > 0) refuseFiles();
        return -2;
    }
    bool childGood = true, peerGood = true, relayBroke = false;
    int result = 0;
    for (int i = 0; i < list.size() && result == 0; i++) {
        const char *path = list[i].data();
        int ready = 0;
        if (!peer_int(_trans, ready, false)) {
            setMessage(catalogMessage(880, path));
            return -2;
        }
        if (ready == 0) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Sender is NOT READY to transmit file %s.\n", __func__,
                     path);
            _sender_stopped = true;
            // The child already waits for this file: it has no
            // acknowledgement to read and is ended as it is.
            result = -1;
            childGood = false;
            _peer_at_rest = true;
            break;
        }
        int flag = 0;
        bool read = readChildInt(flag);
        if (!read) {
            setMessage(catalogMessage(881, path));
            result = -2;
            // Sent on to the sender as not ready, which ends its side in an orderly way even
            // though the child could not be read.
            flag = 0;
        }
        // The return is put off until the sender has been answered; leaving here would keep it
        // waiting.
        if (flag < 1) result = -2;
        if (!peer_int(_trans, flag, true)) {
            setMessage(catalogMessage(882, path));
            return -2;
        }
        if (flag < 1) _refused_sender = true;
        if (result < 0) {
            // The sender heard "not ready" and sends nothing more.
            _peer_at_rest = true;
            // If the flag could not be read there is no use in reading acknowledgements from the
            // same pipe.
            if (!read) return result;
            // Two acknowledgements are due, as on the normal path: one for the file and one for
            // the whole list. Both are read, and the worst of the three values is returned.
            int a = receiveAck("copy");
            int b = receiveAck("copy");
            return std::min({a, b, result});
        }
        string why;
        if (!relayFile(*_trans, *_to_child, path, why)) {
            result = -2;
            // Kept apart from result, because a failed acknowledgement also makes result negative
            // while the sender's bytes were read to the end.
            relayBroke = true;
            if (_trans->get_fd() < 0) peerGood = false;
            if (_from_child->get_fd() < 0 || _to_child->get_fd() < 0) childGood = false;
            setMessage(catalogMessage(877, path));
            setMessage(why + "\n", true);
        }
        // Each file has its own acknowledgement, and the list has one more after the loop: for
        // three files that all succeed, four are read. A failed one ends the loop through its
        // condition.
        if (childGood && peerGood) result = std::min(result, receiveAck("copy"));
    }
    if (childGood && peerGood) {
        result = std::min(result, receiveAck("copy"));
        // A relay that broke off in a file leaves the sender's bytes
        // unread: only a whole one brings the link to rest.
        _peer_at_rest = !relayBroke;
    }
    return result;
}

int UserProxyProcess::deleteFiles(Vector<string> &list) {
    // Nothing to delete, so no child is started.
    if (list.size() == 0) return 0;
    int rc = spawnChild();
    if (rc != 0) return rc;
    rc = doDeleteFiles(list);
    // Comes before the log line, because it appends the child's error output to the message that
    // is logged.
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, _message.data());
    return rc;
}

// With spawn equal to 1 it starts a child and gives it the identity; otherwise it uses the one
// already running. In both cases the child is ended afterwards, so the object cannot run a further
// operation.
int UserProxyProcess::copyLocalFiles(Vector<string> &sources, Vector<string> &destinations,
                                     int spawn) {
    if (spawn == 1) {
        int rc = spawnChild();
        if (rc != 0) return rc;
    }
    int rc = doCopyLocalFiles(sources, destinations, spawn == 1);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, _message.data());
    return rc;
}

int UserProxyProcess::sendFiles(Vector<string> &list) {
    int rc = spawnChild();
    if (rc != 0) return rc;
    // Also run for an empty list; the child then gets its identity and an empty list and just
    // acknowledges.
    rc = transmitFilesFromChild(list);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, _message.data());
    return rc;
}

int UserProxyProcess::receiveFiles(Vector<string> &list, int spawn) {
    if (spawn == 1) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Calling spawnChild\n", __func__);
        int rc = spawnChild();
        if (rc != 0) return rc;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Calling transmitFilesToChild\n", __func__);
    // The same condition decides on spawning and on giving the identity: a child taken over from
    // an earlier step already has it.
    int rc = transmitFilesToChild(list, spawn == 1);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, _message.data());
    return rc;
}

namespace {

// The fields are joined with blanks into one argument, so a blank inside one would shift those
// after it: "/u/my dir" is refused. Empty fields are refused for the same reason.
bool plain_field(const string &f) {
    const char *p = f.data();
    size_t n = strlen(p);
    if (n == 0 || n > UserProxyProcess::MAX_FIELD) return false;
    for (size_t i = 0; i < n; i++) {
        // Made unsigned first, so that bytes above 0x7f, as in names with accents, pass and are
        // not taken for negative values below 0x20.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The task whose settings stand for the step's: its master task, else its
// first task.
Task *master_task(Step *step) {
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n; n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            // The first master found ends the search over all nodes. The first task is only
            // remembered, since a master may still come on a later node; a step without tasks
            // gives null.
            if (t->parallel_type == Task::MASTER) return t;
            if (first == nullptr) first = t;
        }
    }
    return first;
}

// Copies of one step's task settings, kept by step number, because the decoding in routeJobObject
// writes into the same job.
struct SavedVars {
    int step;
    string executable, exec_args, task_executable, task_exec_args;
    int64_t exec_size;
    int exec_size_flag;
};

}  // namespace

// Builds the argument that has the user proxy parse the job again. For directory /u/carl, job 7,
// schedd s1, two steps, executable a.out and version 140 it is "-p /u/carl 7 s1 2 a.out 140". When
// a field cannot be passed, arg is left as it was and message is set.
bool UserProxyProcess::reparseArgument(Job &job, int version, const char *fileMode, string &arg,
                                       const string &host, string &message) {
    ClusterInfo *info = job.clusterInfo();
    // A missing cluster information or executable list gives an empty string here, which
    // plain_field then refuses.
    string schedd = info ? info->schedd_host : string();
    string exe = job.executables.size() > 0 ? job.executables[0] : string();
    if (!plain_field(job.submit_dir) || !plain_field(schedd) || !plain_field(exe) ||
        job.stepCount() < 1) {
        message = string::format(
            "%s2539-878 The Schedd on %s encountered an error during remote job submission "
            "parsing.\n",
            "", host.data());
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: job %s: its submit directory, schedd host or executable name "
                 "cannot be passed to the user proxy.\n",
                 __func__, job.id().data());
        return false;
    }
    arg = string::format("-p %s %d %s %d %s %d", job.submit_dir.data(), job.number, schedd.data(),
                         job.stepCount(), exe.data(), version);
    // An optional last field, so its absence does not shift the others.
    if (fileMode && *fileMode) arg += string::format(" %s", fileMode);
    return true;
}

// Has the running child parse the user's job command file and reads the result into the job. The
// order is fixed: identity, file, job object. The child must have been spawned before. A result of
// -3 means the file was handed over but no valid job came back.
int UserProxyProcess::mergeJobObjects(const char *jobCommandFile, int keepChild) {
    dprintfx(D_MUSTER, "(MUSTER) %s: calling giveChildIdentity, users_jcf = %s\n", __func__,
             jobCommandFile);
    int rc = giveChildIdentity();
    dprintfx(D_MUSTER, "(MUSTER) %s: giveChildIdentity returned rc = %d\n", __func__, rc);
    if (rc != 0) {
        // Copied, because the next call replaces the message this text is in.
        string reason = _message;
        setMessage(catalogMessage(876));
        setMessage(reason, true);
    } else {
        rc = sendUsersJCF(jobCommandFile);
        if (rc == 0 && getJobObject() != 0) rc = -3;
    }
    // With keepChild the same child goes on to serve a later copy or receive call made without
    // spawning.
    if (!keepChild) childTermination();
    return rc;
}

int UserProxyProcess::sendUsersJCF(const char *jobCommandFile) {
    // Opened before the child's flag is read, so an unreadable file ends the call before anything
    // has been taken from the pipe.
    FileDesc *fd = FileDesc::open(jobCommandFile, O_RDONLY);
    if (fd == nullptr) {
        setMessage(catalogMessage(876));
        dprintfx(D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n",
                 __func__, _host.data(), jobCommandFile);
        return -1;
    }
    int rc = 0;
    int ready = 0;
    bool read = readChildInt(ready);
    dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", __func__, ready);
    if (read && ready != 0) {
        // The sender object lives only inside this block and is gone before the descriptor it uses
        // is deleted below.
        NetFile nf(jobCommandFile, fd, _to_child);
        if (nf.send() < 0) {
            setMessage(catalogMessage(877, jobCommandFile));
            setMessage(nf.lastError() + "\n", true);
            dprintfx(D_MUSTER, "(MUSTER) %s: %s.\n", __func__, _message.data());
            rc = -1;
        }
    } else {
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: Error occured reading the ready flag from mzuserproxy. Received "
                 "ready = %d\n",
                 __func__, ready);
        setMessage(catalogMessage(876));
    }
    delete fd;
    return rc;
}

// The child's flag selects what follows: 1 announces a job object, 2 a parse error described on
// its error output, 3 a differing number of steps. With other values no object is read and the job
// stays as it is.
int UserProxyProcess::getJobObject() {
    int flag = 0;
    if (!readChildInt(flag)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Error occurred reading ready flag from mzuserproxy "
                 "process.\n",
                 __func__);
        setMessage(catalogMessage(878));
        return -1;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", __func__, flag);
    switch (flag) {
        case 1:
            return routeJobObject();
        case 2: {
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: mzuserproxy process returned ready flag %d indicating an error "
                     "occurred during parse.\n",
                     __func__, flag);
            string kept = _message;
            // Emptied so that it can be seen whether the child wrote anything; if it did not, the
            // earlier message is put back instead of returning none.
            _message = "";
            collectErrorOutput();
            if (_message.empty()) _message = kept;
            return -1;
        }
        case 3:
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: mzuserproxy process returned ready flag %d indicating the step "
                     "counts do not match between reparsed job object and submitting cluster's "
                     "job object.\n",
                     __func__, flag);
            setMessage(catalogMessage(878));
            return -1;
        default:
            return 0;
    }
}

// Decodes the reparsed job into the existing object. Whatever the file must not change is saved
// before and put back after, even when decoding fails, because a broken transfer may already have
// overwritten part of it.
int UserProxyProcess::routeJobObject() {
    std::vector<SavedVars> saved;
    if (_version == 140) {
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: Walking each step in the job: clearing the environment variable "
                 "vector, saving the master tasks TaskVars and resetting the blocking value.\n",
                 __func__);
        UiLink<Step> *sc = nullptr;
        for (Step *st = _job->getFirstStep(sc); st; st = _job->getNextStep(sc)) {
            // Nothing of the sending side's parse stays where the file
            // here sets nothing.
            st->editStepVars().env_ref._env = nullptr;
            st->editStepVars().env_ref._index = -1;
            st->editStepVars().blocking_factor = 0;
            Task *m = master_task(st);
            // Such a step gets no entry in saved, and its tasks keep what the decoding gives them.
            if (m == nullptr || !m->hasVars()) continue;
            const TaskVars &v = m->vars();
            saved.push_back({st->number, v.executable, v.exec_args, v.task_executable,
                             v.task_exec_args, v.exec_size, v.exec_size_flag});
        }
    }
    int result = 0;
    // What only this schedd knows of the job is not the file's to change.
    const int64_t fileFlags = _job->cluster_file_flags;
    // Copied by value now, since the decoding below writes into the same members.
    const int moveSpoolCount = _job->move_spool_step_count;
    const int queueKey = _job->queue_key;
    // Nor the program the submitting command follows its steps with (-s):
    // the file does not name it, the command gave it.
    const string monitorProgram = _job->monitor_program.str();
    const string monitorArg = _job->monitor_arg.str();
    // Nor, for a job the main cluster distributed here, its steps'
    // scale-across mark: the submitting command gave it (-S), the file
    // need not name it.
    std::vector<std::pair<int, string>> scaleAcross;
    if (_version == 100) {
        UiLink<Step> *sc = nullptr;
        for (Step *st = _job->getFirstStep(sc); st; st = _job->getNextStep(sc))
            if (st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS)
                scaleAcross.push_back({st->number, st->stepVars().cluster_option.str()});
    }
    // The low 24 bits carry the version beside the fixed upper bits: 140 is 0x8C, which gives
    // 0x8200008C.
    _from_child->setRouteFlag(0x82000000u | (static_cast<uint32_t>(_version) & 0xFFFFFFu));
    _from_child->decode();
    Element *e = _job;
    // The decoder takes the pointer by reference. If it comes back changed, the data went into
    // another object than the job, which counts as a failed transfer.
    if (!_from_child->skiprecord() || !Element::route_decode(*_from_child, e) || e != _job) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Error occurred during transmission of Job object from the "
                 "mzuserproxy process.\n",
                 __func__);
        setMessage(catalogMessage(878));
        result = -1;
    }
    _job->cluster_file_flags = fileFlags;
    _job->move_spool_step_count = moveSpoolCount;
    _job->queue_key = queueKey;
    _job->monitor_program = monitorProgram;
    _job->monitor_arg = monitorArg;
    for (const auto &kept : scaleAcross) {
        UiLink<Step> *sc = nullptr;
        for (Step *st = _job->getFirstStep(sc); st; st = _job->getNextStep(sc)) {
            // A saved step whose number no longer occurs in the decoded job is simply not
            // restored.
            if (st->number != kept.first) continue;
            st->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
            // The option from the submitting command fills a gap only; one that the file names
            // itself is kept.
            if (st->stepVars().cluster_option.str().empty())
                st->editStepVars().cluster_option = kept.second;
        }
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Done reading job object for job %s\n", __func__,
             _job->id().data());
    if (_version != 140) return result;
    UiLink<Step> *sc = nullptr;
    for (Step *st = _job->getFirstStep(sc); st; st = _job->getNextStep(sc)) {
        const SavedVars *sv = nullptr;
        for (const SavedVars &x : saved)
            if (x.step == st->number) sv = &x;
        // No entry means that the step had no task settings before the decoding, and then the
        // decoded ones stand.
        if (sv) {
            UiLink<Node> *nc = nullptr;
            for (Node *n = st->nodes._list.next(nc); n; n = st->nodes._list.next(nc)) {
                UiLink<Task> *tc = nullptr;
                for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
                    // The values saved from the one master or first task go to all tasks of the
                    // step, on every node.
                    TaskVars &v = t->vars();
                    v.executable = sv->executable;
                    v.exec_args = sv->exec_args;
                    v.task_executable = sv->task_executable;
                    v.task_exec_args = sv->task_exec_args;
                    v.exec_size = sv->exec_size;
                    v.exec_size_flag = sv->exec_size_flag;
                }
            }
        }
        StepVars &vars = st->editStepVars();
        // The flag is made to follow the decoded option in both directions, so a mark left from
        // before is also removed when the option is something else. The comparison ignores case.
        if (strcasecmp(vars.cluster_option.data(), "scale_across") == 0)
            vars.flags |= StepVars::FLAG_SCALE_ACROSS;
        else
            vars.flags &= ~StepVars::FLAG_SCALE_ACROSS;
    }
    return result;
}
