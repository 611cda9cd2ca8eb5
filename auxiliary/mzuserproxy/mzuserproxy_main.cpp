// mzuserproxy: does file work for the schedd as a job's owner, over XDR
// records on its standard input and output.
//
//   mzuserproxy -i <op>   stage 1, started by the schedd as root: reads the
//                         owner's credential, becomes the owner and runs
//                         stage 2 in the owner's login environment
//   mzuserproxy -f <op>   stage 2: says it is ready, does <op>, sends one
//                         acknowledgement and exits
//
// <op> is one argument: -d (delete a list), -rw (copy a list of sources to
// a list of destinations), -r (read a list and send the files), -w
// (receive files and write a list), or the re-parse word "-p <submit dir>
// <job number> <schedd host> <steps> <executable> <version>" optionally
// followed by -w or -rw. Records, in order:
//   stage 1 reads   the credential
//   stage 1 writes  on failure: int 0 and the reason, then exits 1
//   stage 2 writes  int 1 (ready)
//   -p              int 1 (ready to receive), reads the job command file,
//                   writes the job flag (1 the job follows, 2 the file did
//                   not arrive or did not parse, 3 another number of
//                   steps) and after 1 the job it built as the owner
//   stage 2 reads   one record: the read list (-r, -rw), the write list
//                   (-w, -rw), the delete list (-d)
//   -r, per file    int ready-to-send (1 or 0), after 1 the file
//   -w, per file    int ready-to-receive (1 or 0), after 1 the file is
//                   read, then the file's acknowledgement
//   then            the final acknowledgement: 1, or 0 and the reason
//
// Every path must be absolute. Files are written to a temporary beside the
// destination (mkstemp) and renamed over it, so a link planted at a
// destination is replaced, never followed; a local copy renames nothing
// until every file has been copied. Exit statuses: 0 done, 1 stage 1
// failed, 2 usage, 4 ready flag not written, 8 lists not read, 10 copy,
// 12 send, 14 receive, 16 delete failed, 15 SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProxyOptions.h"
#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/StdFormat.h"
#include "coremz/runtime/Version.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

int SetSyscalls(int value) { return value; }

namespace {

const char *const PROGRAM = "mzuserproxy";
const int PROTOCOL_VERSION = 194;

// The temporary being written, removed on every way out.
char g_tmp[4096];

void remove_tmp() {
    if (g_tmp[0]) {
        unlink(g_tmp);
        g_tmp[0] = '\0';
    }
}

extern "C" void on_sigterm(int) {
    if (g_tmp[0]) unlink(g_tmp);
    _exit(15);
}

std::string errtext(int err) { return strerror(err); }

std::string prefix() { return std::string(PROGRAM) + ": "; }

void usage() {
    fprintf(stderr, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", PROGRAM);
    fprintf(stderr, "This binary should only ever be invoked by the Miroz_schedd daemon.\n");
    exit(2);
}

struct Streams {
    FileDesc in{0}, out{1};
    MzStream input{&in, 0, 4096, 4096};
    MzStream output{&out, 0, 4096, 4096};
    Streams() {
        input.decode();
        output.encode();
        input.setRemoteVersion(PROTOCOL_VERSION);
        output.setRemoteVersion(PROTOCOL_VERSION);
        input.skiprecord();
    }
    bool sendInt(int v) {
        output.encode();
        return output.route(v) && output.endofrecord(TRUE);
    }
    bool sendIntText(int v, const std::string &text) {
        output.encode();
        string t = text.c_str();
        return output.route(v) && output.route(t) && output.endofrecord(TRUE);
    }
};

bool absolute(const string &p) { return p.length() > 0 && p.data()[0] == '/'; }

std::string dir_of(const char *path) {
    std::vector<char> b(path, path + strlen(path) + 1);
    return dirname(b.data());
}

// ---- stage 1 --------------------------------------------------------------

[[noreturn]] void stage_one(Streams &s, const ProxyOptions &o, const char *self) {
    std::string why;
    Credential cred;
    // Held for the life of the process: the credential lives on this stack
    // and must not be freed by its last reference.
    cred.get_ref("mzuserproxy");
    Element *e = &cred;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getuid() != 0) {
        why =
            prefix() + std_format("2539-871 Cannot set the uid for the specified user on %s. %s\n",
                                  "this host", "The program was not started by root.");
    } else if (!Element::route_decode(s.input, e) || e != &cred) {
        why = prefix() + "2539-870 Cannot read the user credentials from the Schedd.\n";
    } else if (getpwnam_r(cred.user_name.data(), &pw, buf.data(), buf.size(), &found) != 0 ||
               found == nullptr || found->pw_uid == 0) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        why = prefix() +
              std_format(
                  "2539-871 Cannot set the uid for the specified user on %s. %s\n", host,
                  found ? "The user root is not served."
                        : ("Unknown user " + std::string(cred.user_name.data()) + ".").c_str());
    } else {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        setpgid(0, getpid());
        if (initgroups(found->pw_name, found->pw_gid) != 0) {
            why = prefix() +
                  std_format("2539-873 Cannot set the groups for the specified user on %s. %s\n",
                             host, errtext(errno).c_str());
        } else if (setgid(found->pw_gid) != 0) {
            why = prefix() + std_format("2539-872 Cannot set the user credentials. %s\n",
                                        errtext(errno).c_str());
        } else if (setuid(found->pw_uid) != 0 || getuid() != found->pw_uid ||
                   geteuid() != found->pw_uid || setuid(0) == 0) {
            why = prefix() +
                  std_format(
                      "2539-874 Cannot set the process credentials for the specified user on %s. "
                      "%s\n",
                      host, errtext(errno).c_str());
        } else {
            std::string word = o.stageTwoWord();
            std::vector<char *> argv = {const_cast<char *>(self), const_cast<char *>("-f"),
                                        const_cast<char *>(word.c_str()), nullptr};
            char user[] = "USER=", home[] = "HOME=", shell[] = "SHELL=", logname[] = "LOGNAME=",
                 path[] = "PATH=/usr/bin:/bin";
            char *env[] = {user, home, shell, logname, path, nullptr};
            mzsetpenv(cred.user_name.data(), 9, env, argv.data());
            why = prefix() + std_format("2539-875 The exec of %s failed, errno = %ld (%s).\n", self,
                                        (long)errno, errtext(errno).c_str());
        }
    }
    fprintf(stderr, "(MUSTER) stage_one: %s", why.c_str());
    if (!s.sendIntText(0, why))
        fprintf(stderr, "stage_one: Unable to send not-ready-to-read flag to Schedd.\n");
    exit(1);
}

// ---- stage 2 operations ---------------------------------------------------

// Copies source into a new temporary beside dest; the temporary's path on
// success, else "" with the reason appended to text.
std::string copy_to_temp(const char *source, const char *dest, std::string &text) {
    int in = open(source, O_RDONLY | O_NOCTTY);
    if (in < 0) {
        int err = errno;
        text += prefix() + std_format("2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                                      source, (long)err, errtext(err).c_str());
        return "";
    }
    struct stat st;
    mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 0xdff) : 0600;
    std::string tmp = dir_of(dest) + "/" + std::to_string(getpid()) + ".XXXXXX";
    std::vector<char> t(tmp.begin(), tmp.end());
    t.push_back('\0');
    int out = mkstemp(t.data());
    if (out < 0) {
        int err = errno;
        close(in);
        text += prefix() + std_format(
                               "2539-866 Cannot open output file %s (temporary for %s), errno = "
                               "%ld (%s).\n",
                               tmp.c_str(), dest, (long)err, errtext(err).c_str());
        return "";
    }
    fchmod(out, mode);
    char buf[4096];
    ssize_t n;
    bool bad = false;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, size_t(n)) != n) {
            text += std_format(
                "%s encountered an error trying to write file %s (temporary for %s), "
                "errno = %ld (%s).\n",
                PROGRAM, t.data(), dest, (long)errno, errtext(errno).c_str());
            bad = true;
            break;
        }
    }
    if (n < 0 && !bad) {
        text += std_format("%s encountered an error trying to read file %s, errno = %ld (%s).\n",
                           PROGRAM, source, (long)errno, errtext(errno).c_str());
        bad = true;
    }
    close(in);
    if (close(out) != 0 && !bad) {
        text += std_format(
            "%s encountered an error trying to write file %s (temporary for %s), errno = "
            "%ld (%s).\n",
            PROGRAM, t.data(), dest, (long)errno, errtext(errno).c_str());
        bad = true;
    }
    if (bad) {
        unlink(t.data());
        return "";
    }
    return t.data();
}

// All or nothing: every source goes to its temporary first; only when all
// succeeded are they renamed over their destinations.
int local_copy(Vector<string> &src, Vector<string> &dst, std::string &text) {
    if (src.size() != dst.size()) {
        text += std_format(
            "2539-864 The number of source files %d does not match the number of "
            "destination files %d.\n",
            src.size(), dst.size());
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> done;
    bool failed = false;
    for (int i = 0; i < src.size(); i++) {
        if (src[i] == dst[i]) continue;
        std::string tmp = copy_to_temp(src[i].data(), dst[i].data(), text);
        if (tmp.empty())
            failed = true;
        else
            done.push_back({tmp, dst[i].data()});
    }
    if (!failed) {
        for (auto &d : done) {
            if (rename(d.first.c_str(), d.second.c_str()) != 0) {
                text += std_format("%s cannot rename %s to %s. errno = %d.\n", PROGRAM,
                                   d.first.c_str(), d.second.c_str(), errno);
                failed = true;
                break;
            }
            d.first.clear();
        }
    }
    for (auto &d : done)
        if (!d.first.empty()) unlink(d.first.c_str());
    return failed ? 0 : 1;
}

int delete_files(Vector<string> &list, std::string &text) {
    int rc = 1;
    for (int i = 0; i < list.size(); i++) {
        if (unlink(list[i].data()) != 0) {
            int err = errno;
            text += std_format("2539-865 The unlink of file %s failed, errno=%d [%s].\n",
                               list[i].data(), err, errtext(err).c_str());
            rc = 0;
        }
    }
    return rc;
}

// -r: each file of the list to the schedd.
int send_files(Streams &s, Vector<string> &list, std::string &text) {
    int rc = 1;
    for (int i = 0; i < list.size() && rc > 0; i++) {
        const char *path = list[i].data();
        FileDesc *fd = FileDesc::open(path, O_RDONLY | O_NOCTTY);
        int ready = 1;
        if (fd == nullptr) {
            int err = errno;
            text +=
                prefix() + std_format("2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                                      path, (long)err, errtext(err).c_str());
            ready = 0;
            rc = 0;
        }
        if (!s.sendInt(ready)) {
            text += std_format(
                "send_files: Unable to send ready to send flag to Schedd for file %s.\n", path);
            rc = 0;
        } else if (rc > 0) {
            NetFile nf(path, fd, &s.output);
            if (nf.send() < 0) {
                text += std_format("%s: %s\n", PROGRAM, nf.lastError().data());
                rc = nf.streamFailed() ? -1 : 0;
            }
        }
        delete fd;
    }
    return rc;
}

// -w: each file of the list from the schedd.
int receive_files(Streams &s, Vector<string> &list, std::string &text) {
    int rc = 1;
    for (int i = 0; i < list.size() && rc > 0; i++) {
        const char *dest = list[i].data();
        std::string tmp = dir_of(dest) + "/" + std::to_string(getpid()) + ".XXXXXX";
        snprintf(g_tmp, sizeof g_tmp, "%s", tmp.c_str());
        int fdnum = mkstemp(g_tmp);
        int ready = 1, ack = 1;
        std::string fileText;
        if (fdnum < 0) {
            int err = errno;
            g_tmp[0] = '\0';
            fileText = prefix() + std_format(
                                      "2539-866 Cannot open output file %s (temporary for %s), "
                                      "errno = %ld (%s).\n",
                                      tmp.c_str(), dest, (long)err, errtext(err).c_str());
            ready = 0;
            ack = 0;
            rc = 0;
        }
        if (!s.sendInt(ready)) {
            rc = 0;
        } else if (ready) {
            fchmod(fdnum, 0644);
            FileDesc fd(fdnum);
            s.input.skiprecord();
            NetFile nf(dest, &fd, &s.input);
            if (nf.receive() < 0) {
                fileText = std_format("%s: %s\n", PROGRAM, nf.lastError().data());
                ack = 0;
                rc = nf.streamFailed() ? -1 : 0;
            } else if (fd.close() != 0 || rename(g_tmp, dest) != 0) {
                fileText = std_format("%s cannot rename %s to %s. errno = %d. (%s).\n", PROGRAM,
                                      g_tmp, dest, errno, errtext(errno).c_str());
                ack = 0;
                rc = 0;
            } else {
                g_tmp[0] = '\0';
            }
        }
        remove_tmp();
        text += fileText;
        bool sent = ack == 0 ? s.sendIntText(0, fileText) : s.sendInt(ack);
        if (!sent) rc = 0;
    }
    return rc;
}

// -p: receives the owner's job command file, builds the job from it as the
// owner and sends it back. 0, or -1 (no usable job, or another number of
// steps), -2 (the file did not arrive), -3 (the job flag was not sent).
int parse_users_jcf(Streams &s, const ProxyOptions &o) {
    snprintf(g_tmp, sizeof g_tmp, "/tmp/mz_proxy_UJCF.%d.XXXXXX", int(getpid()));
    int fdnum = mkstemp(g_tmp);
    int flag = 1, rc = 0;
    RefHolder<Job> job;
    if (fdnum < 0) {
        fprintf(stderr, "%s: Cannot create a temporary job command file: %s\n", PROGRAM,
                errtext(errno).c_str());
        g_tmp[0] = '\0';
        flag = 2;
        rc = -2;
    } else {
        FileDesc fd(fdnum);
        if (!s.sendInt(1)) {
            flag = 2;
            rc = -2;
        } else {
            s.input.skiprecord();
            NetFile nf(g_tmp, &fd, &s.input);
            if (nf.receive() < 0) {
                fprintf(stderr, "%s: Error receiving file %s: %s\n", PROGRAM, g_tmp,
                        nf.lastError().data());
                flag = 2;
                rc = -2;
            }
        }
    }
    if (flag == 1) {
        JcfJobBuilder b;
        b.submit_dir = o.submit_cwd.c_str();
        b.schedd_host = o.schedd_host.c_str();
        b.number = o.jobid;
        JcfError err;
        job = RefHolder<Job>::adopt(b.buildFile(g_tmp, err), "parse_users_jcf");
        if (!job) {
            fprintf(stderr, "%s: %s\n", PROGRAM, err.text().data());
            flag = 2;
            rc = -1;
        } else if (job->stepCount() != o.step_count) {
            fprintf(stderr,
                    "(MUSTER) parseUsersJCF: The step count %d of the new job object does not "
                    "match the original step count %d\n",
                    job->stepCount(), o.step_count);
            flag = 3;
            rc = -1;
        }
    }
    remove_tmp();
    if (!s.sendInt(flag)) {
        rc = -3;
    } else if (flag == 1) {
        s.output.setRouteFlag(0x82000000u | (static_cast<uint32_t>(o.route_code) & 0xFFFFFFu));
        s.output.encode();
        Element *e = job.get();
        if (!Element::route_encode(s.output, e) || !s.output.endofrecord(TRUE)) rc = -3;
    }
    return rc;
}

[[noreturn]] void stage_two(Streams &s, const ProxyOptions &o) {
    if (!s.sendInt(1)) {
        fprintf(stderr, "stage_two: Unable to send ready-to-read flag to Schedd.\n");
        exit(4);
    }
    if (o.options & ProxyOptions::PARSE_JCF) {
        int rc = parse_users_jcf(s, o);
        if (rc != 0) {
            fprintf(stderr, "(MUSTER) stage_two: parseUsersJCF failed, rc = %d.\n", rc);
            // The status names the failure; its low byte is never 0.
            exit((rc & 0xff) ? rc : 1);
        }
    }
    const int fileOps =
        ProxyOptions::COPY_FILE_READ | ProxyOptions::COPY_FILE_WRITE | ProxyOptions::DELETE_FILES;
    if (!(o.options & fileOps)) exit(0);

    Vector<string> readList(0, 5), writeList(0, 5), deleteList(0, 5);
    std::string text;
    int ack = 1, code = 0;
    s.input.decode();
    bool ok = s.input.skiprecord();
    if (ok && (o.options & ProxyOptions::COPY_FILE_READ)) ok = readList.route(s.input);
    if (ok && (o.options & ProxyOptions::COPY_FILE_WRITE)) ok = writeList.route(s.input);
    if (ok && (o.options & ProxyOptions::DELETE_FILES)) ok = deleteList.route(s.input);
    for (Vector<string> *l : {&readList, &writeList, &deleteList})
        for (int i = 0; ok && i < l->size(); i++)
            if (!absolute((*l)[i])) {
                text += prefix() +
                        std_format("The file name %s is not a full path name.\n", (*l)[i].data());
                ok = false;
            }
    if (!ok) {
        text = prefix() + "2539-863 Cannot read vector of filenames from the Schedd.\n" + text;
        ack = 0;
        code = 8;
    } else if (o.fileMode() == "-rw") {
        ack = local_copy(readList, writeList, text);
        if (ack < 1) code = 10;
    } else if (o.fileMode() == "-r") {
        ack = send_files(s, readList, text);
        if (ack < 1) code = 12;
    } else if (o.fileMode() == "-w") {
        ack = receive_files(s, writeList, text);
        if (ack < 1) code = 14;
    } else {
        ack = delete_files(deleteList, text);
        if (ack < 1) code = 16;
    }
    if (ack == -1) fprintf(stderr, "%s", text.c_str());
    bool sent = ack == 0 ? s.sendIntText(0, text) : s.sendInt(ack);
    if (!sent) fprintf(stderr, "stage_two: Unable to send acknowledgement to Schedd.\n");
    exit(code);
}

}  // namespace

int main(int argc, char **argv) {
    ProxyOptions o;
    if (!o.parse(argc, argv)) usage();
    if (o.version) {
        printf("%-16s %s  %s  %s  %s  %d\n", PROGRAM, MIROZ_RELEASE, MIROZ_BUILD_NAME,
               MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, PROTOCOL_VERSION);
        return 0;
    }
    setsid();
    umask(022);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigterm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    atexit(remove_tmp);
    Streams s;
    if (o.options & ProxyOptions::BECOME_USER) stage_one(s, o, argv[0]);
    stage_two(s, o);
}
