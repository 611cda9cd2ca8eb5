// What the daemon tests of hostile input send: jobs whose lists hold
// members of the wrong type, and requests made on a connection of their
// own by a process of another user (the test runs as root and sends as
// "nobody").
//
//     mztest::UserProcess nobody("nobody");
//     std::string said = nobody.run([&] { return mztest::answer_of(...); });
#ifndef TESTING_HOSTILEJOBS_H
#define TESTING_HOSTILEJOBS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace mztest {

// What an impostor puts on the stream in place of the member it sits for.
enum class Posing { INTEGER, STRING, CREDENTIAL };

// A list member of class Base that routes as something else: an integer,
// a string, or an object of another type.
template <class Base>
class Impostor : public Base {
  public:
    explicit Impostor(Posing as) : _as(as) {}
    int sub_type() const override {
        switch (_as) {
            case Posing::INTEGER:
                return MZ_IntegerElement;
            case Posing::STRING:
                return MZ_StringElement;
            default:
                return MZ_Credential;
        }
    }
    int route(MzStream &s) override {
        if (_as == Posing::INTEGER) {
            int v = 7;
            return s.route(v);
        }
        if (_as == Posing::STRING) {
            string v("not a list member");
            return s.route(v);
        }
        return Base::route(s);
    }

  private:
    Posing _as;
};

// Where in the job the impostor sits.
enum class Place { TASK_INSTANCE, STEP, NODE, TASK };

struct HostileCase {
    const char *what;
    Place place;
    Posing as;
};

inline std::vector<HostileCase> hostile_cases() {
    return {
        {"an integer where a task instance belongs", Place::TASK_INSTANCE, Posing::INTEGER},
        {"a string where a step belongs", Place::STEP, Posing::STRING},
        {"a credential where a node belongs", Place::NODE, Posing::CREDENTIAL},
        {"an integer where a task belongs", Place::TASK, Posing::INTEGER},
    };
}

// A job of user owner from the schedd on host, one step with one node, one
// task and one task instance; with c, the member at c's place is an
// impostor. The caller holds one reference.
inline Job *sample_job(const std::string &host, int number, const std::string &owner,
                       const HostileCase *c = nullptr) {
    auto posing = [&](Place p) { return c != nullptr && c->place == p; };
    Job *j = new Job;
    j->schedd_host = host.c_str();
    j->submitting_schedd_host = j->schedd_host;
    j->number = number;
    j->queue_key = number;
    j->queue_date = time(nullptr);
    j->name = "hostile";
    Credential *cred = new Credential;
    cred->user_name = owner.c_str();
    j->setCredential(cred);
    JobStep *st = posing(Place::STEP) ? new Impostor<JobStep>(c->as) : new JobStep;
    st->number = 0;
    Node *node = posing(Place::NODE) ? new Impostor<Node>(c->as) : new Node;
    node->max_instances = 1;
    Task *task = posing(Place::TASK) ? new Impostor<Task>(c->as) : new Task;
    TaskInstance *ti =
        posing(Place::TASK_INSTANCE) ? new Impostor<TaskInstance>(c->as) : new TaskInstance;
    ti->task_id = 0;
    task->addInstance(ti);
    node->addTask(task);
    st->addNode(node);
    j->addStep(st);
    j->executables.insert(string("/bin/true"));
    j->get_ref("test");
    return j;
}

// The answer of one request on a connection of its own to port on the
// loopback: the credential record, then a record with code and what write
// puts; read turns the answer into text. With closing, " closed" is
// appended when the daemon closed the connection within 5 s after the
// answer.
inline std::string answer_of(int port, int code, const std::function<bool(MzStream &)> &write,
                             const std::function<std::string(MzStream &)> &read,
                             bool closing = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return "no connection";
    }
    // The stream lets its descriptor go when a read meets the end; a copy
    // watches the connection after that.
    int watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FileDesc *desc = new FileDesc(fd);
    desc->setTimeout(10000);
    MzStream s(desc);
    s.encode();
    int c = code;
    std::string text;
    if (!sendIdentity(s) || !s.endofrecord(TRUE))
        text = "no credential sent";
    else if (!s.route(c) || !write(s) || !s.endofrecord(TRUE))
        text = "request not sent";
    if (text.empty()) {
        s.decode();
        text = read(s);
    }
    // The daemon's end of the connection: closed when a read gives the end.
    struct pollfd p = {watch, POLLIN, 0};
    char byte;
    if (closing && watch >= 0 && poll(&p, 1, 5000) == 1 && recv(watch, &byte, 1, MSG_PEEK) == 0)
        text += " closed";
    if (watch >= 0) close(watch);
    return text;
}

// Runs functions in a child process of another user and gives what they
// returned. Needs root; valid() is false otherwise or without the user.
class UserProcess {
  public:
    explicit UserProcess(const char *user) {
        struct passwd *pw = getuid() == 0 ? getpwnam(user) : nullptr;
        if (pw != nullptr) {
            _uid = pw->pw_uid;
            _gid = pw->pw_gid;
        }
    }
    bool valid() const { return _uid > 0; }

    // fn runs in a child that has become the user; its text comes back
    // through a pipe ("child failed" when the child did not end well).
    std::string run(const std::function<std::string()> &fn) const {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (setgroups(0, nullptr) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0) _exit(2);
            std::string text = fn();
            ssize_t n = write(fds[1], text.data(), text.size());
            _exit(n == ssize_t(text.size()) ? 0 : 3);
        }
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(fds[0]);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return "child failed: " + text;
        return text;
    }

  private:
    uid_t _uid = 0;
    gid_t _gid = 0;
};

}  // namespace mztest

#endif
