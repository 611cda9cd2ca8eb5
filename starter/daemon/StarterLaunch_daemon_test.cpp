// A serial step launched by the real starter program as its owner: the
// step arrives from a fake startd (JobStepCmd, 128; the startd's side lives
// in the test and records the status reports), the executable comes from
// the schedd's starter data service (59, served by a schedd in the test
// process from its spool), and the starter runs the set-up sequence:
// prolog, identity checks, execute directory, user environment prolog,
// mzcheckpriv, then the user's program. Runs as root only (the starter
// switches identities); the owner is "nobody", the product user "daemon".
#include "starter/testing/StarterLaunchFixture.h"

namespace {

using namespace startertest;

// Collects the "var NAME=value" lines of the program's output. The first '=' ends the name, so a
// later one stays in the value; other lines are skipped, and a repeated name keeps its last value.
// For "var USER=nobody" the '=' is at 8, so substr(4, 4) gives "USER" and substr(9) gives
// "nobody".
std::map<std::string, std::string> variables_of(const std::string &text) {
    std::map<std::string, std::string> vars;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // The prefix holds no '=', so once it matches, eq is at least 4 and eq - 4 cannot wrap
        // around.
        if (eq != std::string::npos && line.compare(0, 4, "var ") == 0)
            vars[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    return vars;
}

TEST_F(StarterLaunchTest, ASerialStepRunsAsItsOwnerWithTheJobVariablesAndNoStarterDescriptor) {
    start();
    StepSpec s;
    s.number = 11;
    // The two words come back twice: through $* in the program's output, and in the command line
    // that the starter logs.
    s.args = "one two";
    // The program reports its identity, its variables, its arguments and
    // every descriptor it has beyond the standard three; it writes on
    // standard error too, which goes into the same file.
    s.script =
        "#!/bin/sh\n"
        "echo \"uid=$(id -u) gid=$(id -g) args=$*\"\n"
        "for v in MIROZBATCH MIROZ_STEP_ID MIROZ_STEP_TYPE MIROZ_STEP_ACCT MIROZ_STEP_OWNER "
        "MIROZ_STEP_NAME MIROZ_JOB_NAME MIROZ_STEP_INITDIR MIROZ_STEP_OUT MIROZ_STEP_CLASS USER "
        "HOME PWD; do\n"
        "  eval \"echo var $v=\\${$v-unset}\"\n"
        "done\n"
        "ls -l /proc/$$/fd/ > fds.txt\n"
        "echo to-stderr >&2\n"
        "exit 3\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    // The program exits with 3 while ended() has to give 0: the program's own code is looked for
    // in the last report, further down.
    EXPECT_EQ(0, ended()) << log(pid);
    std::string out_path = iwd + "/out.txt";
    struct stat st;
    ASSERT_EQ(0, stat(out_path.c_str(), &st)) << log(pid);
    EXPECT_EQ(uid_t(owner_uid), st.st_uid);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
    // output is for its owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string out = mztest::read_file(out_path);
    // The newline at the end of the pattern closes the argument list, so a third argument would
    // not match.
    EXPECT_NE(std::string::npos, out.find("uid=" + std::to_string(owner_uid) +
                                          " gid=" + std::to_string(owner_gid) + " args=one two\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("to-stderr\n")) << out;

    // A step id is host, job number and step number; job 11 with its first step, 0, ends in
    // ".11.0".
    std::string id = cluster.host() + ".11.0";
    auto vars = variables_of(out);
    // The script prints "unset" for a variable that does not exist and nothing for an empty one,
    // so MIROZ_STEP_ACCT is expected to be present with an empty value.
    const std::map<std::string, std::string> want = {{"MIROZBATCH", "yes"},
                                                     {"MIROZ_STEP_ID", id},
                                                     {"MIROZ_STEP_TYPE", "SERIAL"},
                                                     {"MIROZ_STEP_ACCT", ""},
                                                     {"MIROZ_STEP_OWNER", "nobody"},
                                                     {"MIROZ_STEP_NAME", "first"},
                                                     {"MIROZ_JOB_NAME", "launch"},
                                                     {"MIROZ_STEP_INITDIR", iwd},
                                                     {"MIROZ_STEP_OUT", "out.txt"},
                                                     {"MIROZ_STEP_CLASS", "small"},
                                                     {"USER", "nobody"},
                                                     {"HOME", "/nonexistent"},
                                                     {"PWD", iwd}};
    // operator[] gives an empty string for a name the program did not print, which then differs
    // from the value wanted; this is also why vars is not const.
    for (const auto &w : want) EXPECT_EQ(w.second, vars[w.first]) << w.first << "\n" << out;

    // Beyond 0, 1 and 2 the program holds only the shell's own: its script
    // and its saved copy of a standard file.
    std::string fds = mztest::read_file(iwd + "/fds.txt");
    std::istringstream in(fds);
    std::string line;
    int listed = 0;
    while (std::getline(in, line)) {
        // Each descriptor is a symbolic link, which ls -l shows as "number -> target"; the "total"
        // line has no arrow and is passed over.
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++listed;
        // The descriptor's number is the word just before the arrow. With the last space at p and
        // a number of "10", the arrow is found at p + 3, so the length is (p + 3) - p - 1 = 2.
        std::string fd =
            line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        if (fd == "0" || fd == "1" || fd == "2") continue;
        // A target other than these two would be a descriptor that the program inherited from the
        // processes that started it.
        EXPECT_TRUE(line.find("/job.sh") != std::string::npos ||
                    line.find(iwd + "/out.txt") != std::string::npos)
            << line << "\n"
            << fds;
    }
    // With an empty or missing listing the loop above would check nothing and pass; at least the
    // standard three must have been seen.
    EXPECT_GE(listed, 3) << fds;

    // The staged executable: in the step's execute directory, the owner's.
    std::string exe = cluster.dir() + "/execute/" + id + "/job.sh";
    // st still holds the data of out.txt, which has the same owner, so a failed stat has to end
    // the test here and not reach the checks below.
    ASSERT_EQ(0, stat(exe.c_str(), &st));
    EXPECT_EQ(uid_t(owner_uid), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Reports: ready, running, then completed with the program's status.
    std::vector<Report> r = received.get_reports();
    // The fixed indexes and back() below need these entries; with three or more, the last one is
    // also distinct from the first two.
    ASSERT_GE(r.size(), 3u) << log(pid);
    EXPECT_EQ(Status::READY, r[0].state);
    EXPECT_EQ(Status::RUNNING, r[1].state);
    EXPECT_EQ(Status::COMPLETED, r.back().state);
    // The status has the form that wait() gives, with the exit code in the second byte: exit 3 is
    // reported as 3 << 8, or 768.
    EXPECT_EQ(3 << 8, r.back().exit_status);
    std::string text = log(pid);
    EXPECT_NE(std::string::npos, text.find("Prolog not run, no program was specified.\n"));
    EXPECT_LT(text.find("Prolog not run"), text.find("Using execv to start mzcheckpriv program"))
        << text;
    // The step goes through "/bin/sh -c", and the exec in its command replaces that shell with the
    // staged script, so no extra shell stays as its parent.
    EXPECT_NE(std::string::npos,
              text.find("Using setpenv to start task, \"/bin/sh -c exec " + cluster.dir() +
                        "/execute/" + id + "/job.sh one two\", for user nobody.\n"))
        << text;
}

// Two separate openings of the file would each have their own offset, and "err" would be written
// over "out". The exact contents at the end show that both streams share one offset and that
// nothing is truncated after the first write.
TEST_F(StarterLaunchTest, OutputAndErrorNamedAlikeAreOneFileTruncatedOnce) {
    start();
    StepSpec s;
    s.number = 12;
    s.output = "sub/both";
    s.error = "sub/both";
    std::string sub = iwd + "/sub";
    mkdir(sub.c_str(), 0755);
    // The test makes the directory as root, while the step writes as the owner, who must therefore
    // own both the directory and the file in it.
    ASSERT_EQ(0, chown(sub.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    // The old text is 26 bytes long and the new output 13, so without truncation the tail of the
    // old text would still be there.
    mztest::TestCluster::write_file(sub + "/both", "old contents that must go\n");
    ASSERT_EQ(0, chown((sub + "/both").c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    s.script = "#!/bin/sh\necho out\necho err >&2\necho out2\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ("out\nerr\nout2\n", mztest::read_file(sub + "/both"));
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
}

TEST_F(StarterLaunchTest, TheOwnersCredentialIsFetchedTheStartMailSentAnEmptyErrorFileRemoved) {
    start();
    StepSpec s;
    s.number = 14;
    s.output = "o.txt";
    // Unlike the test before, standard error has a file of its own here. The script writes nothing
    // to it, so it stays empty, which is the condition for its removal.
    s.error = "e.txt";
    s.notification = StepVars::NOTIFY_START;
    s.credential_flags = 0x1;
    s.script = "#!/bin/sh\necho only-out\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
    EXPECT_EQ("only-out\n", mztest::read_file(iwd + "/o.txt"));
    EXPECT_NE(0, access((iwd + "/e.txt").c_str(), F_OK)) << "the empty error file is removed";
    std::string text = log(pid);
    EXPECT_NE(std::string::npos, text.find("cleanupStdErr: removing " + iwd + "/e.txt.\n"));
    EXPECT_NE(std::string::npos, text.find("Received the credentials of nobody from the Schedd."))
        << text;
    std::string mail;
    // The mail may arrive after the starter has ended, so the directory is searched again until a
    // file with text in it turns up. A file that exists but is still empty does not count.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            // A directory that cannot be opened is no failure yet; the next round tries again.
            if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
                while (struct dirent *e = readdir(d))
                    if (std::string(e->d_name).rfind("mail.", 0) == 0)
                        mail = mztest::read_file(cluster.dir() + "/mail/" + e->d_name);
                closedir(d);
            }
            return !mail.empty();
        },
        5000))
        << text;
    EXPECT_NE(std::string::npos, mail.find("nobody")) << mail;
    EXPECT_NE(std::string::npos,
              mail.find("Your job step, \"" + cluster.host() + ".14.0\" has started."))
        << mail;
    EXPECT_NE(std::string::npos, mail.find("NonParallel")) << mail;
}

TEST_F(StarterLaunchTest, PrologsRunInTheirOrderAndTheUserPrologSetsVariables) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    std::string ue = cluster.dir() + "/ue_prolog.sh";
    mztest::TestCluster::write_file(prolog, "#!/bin/sh\n{ id -u; echo \"$MIROZ_STEP_ID\"; } > " +
                                                cluster.dir() + "/prolog/ran\n");
    // One line for each case: a good assignment, one refused for the blanks around its '=' (FOO
    // keeps "bar" from the line before), an unknown command, a second good assignment, and one
    // without its newline, which is never taken as a command.
    mztest::TestCluster::write_file(ue,
                                    "#!/bin/sh\n"
                                    "echo env FOO=bar\n"
                                    "echo env FOO = bar\n"
                                    "echo print x\n"
                                    "echo env BASH_ENV=/nonexistent/rc\n"
                                    "printf 'env LAST=unfinished'\n");
    // The administrator's prolog runs as the product user while root owns the file, so it needs
    // the read and execute bits for others.
    chmod(prolog.c_str(), 0755);
    chmod(ue.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\nJOB_USER_PROLOG = " + ue + "\n");
    StepSpec s;
    s.number = 13;
    // ${LAST-unset} gives "unset" only when the variable does not exist, which shows that the
    // unfinished line set nothing, not even an empty value.
    s.script = "#!/bin/sh\necho \"foo=$FOO last=${LAST-unset} rc=$BASH_ENV\"\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    // The administrator's prolog ran as the product user and with the job's
    // variables; the user's prolog's variables reached the program.
    std::string ran = mztest::read_file(cluster.dir() + "/prolog/ran");
    EXPECT_EQ(std::to_string(getpwnam("daemon")->pw_uid) + "\n" + cluster.host() + ".13.0\n", ran);
    EXPECT_EQ("foo=bar last=unset rc=/nonexistent/rc\n", mztest::read_file(iwd + "/out.txt"))
        << log(pid);
    std::string text = log(pid);
    EXPECT_NE(std::string::npos,
              text.find("env command syntax error (expecting id=value) : env FOO = bar\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Unknown command from user environment prolog: print x\n"));
    // 19 is the length of the leftover "env LAST=unfinished": 4 for "env ", 5 for "LAST=" and 10
    // for the value.
    EXPECT_NE(std::string::npos, text.find("Command data left in pipe buffer : 19 env LAST"));
    // Positions in the log stand for the order of events: administrator's prolog, user's prolog,
    // then mzcheckpriv.
    size_t p = text.find("Prolog program, " + prolog + ", started");
    size_t u = text.find("User environment prolog program, " + ue + ", started");
    size_t c = text.find("Using execv to start mzcheckpriv program");
    ASSERT_NE(std::string::npos, p) << text;
    EXPECT_LT(p, u);
    EXPECT_LT(u, c);
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
}

// A prolog that fails ends the step removed before the program, with the
// prolog's own text: the administrator's by its exit code, the user's by
// its signal.
TEST_F(StarterLaunchTest, AFailedPrologEndsTheStepRemovedWithItsText) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    mztest::TestCluster::write_file(prolog, "#!/bin/sh\nexit 3\n");
    chmod(prolog.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\n");
    StepSpec s;
    s.number = 14;
    // The program's only effect is this file, so its absence at the end shows that the program
    // never started.
    s.script = "#!/bin/sh\necho ran > " + iwd + "/ran.txt\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::REMOVED, last().state) << last().messages << "\n" << log(pid);
    EXPECT_NE(std::string::npos, last().messages.find("The prolog program, " + prolog +
                                                      ", exited with an exit status of 3."))
        << last().messages;
    // The log gives the plain exit code, 3, not the shifted form that a report's exit_status has.
    EXPECT_NE(std::string::npos, log(pid).find("Prolog exited, termsig = 0, coredump = 0, "
                                               "retcode = 3"));
    EXPECT_NE(0, access((iwd + "/ran.txt").c_str(), F_OK));
}

TEST_F(StarterLaunchTest, AUserPrologEndedByASignalEndsTheStepRemovedWithItsText) {
    std::string ue = cluster.dir() + "/ue_prolog.sh";
    // $$ is the prolog's own shell, and the default action of SIGUSR2 ends it, so there is a
    // signal to report and no exit code. The number differs between platforms (12 on x86 Linux),
    // so the checks below take it from SIGUSR2.
    mztest::TestCluster::write_file(ue, "#!/bin/sh\nkill -USR2 $$\n");
    chmod(ue.c_str(), 0755);
    start("JOB_USER_PROLOG = " + ue + "\n");
    StepSpec s;
    s.number = 15;
    s.script = "#!/bin/sh\necho ran > " + iwd + "/ran.txt\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::REMOVED, last().state) << last().messages << "\n" << log(pid);
    EXPECT_NE(std::string::npos,
              last().messages.find("The prolog program, " + ue + ", was terminated by a signal " +
                                   std::to_string(SIGUSR2) + "."))
        << last().messages;
    EXPECT_NE(std::string::npos, log(pid).find("User environment prolog exited, termsig = " +
                                               std::to_string(SIGUSR2)));
    EXPECT_NE(0, access((iwd + "/ran.txt").c_str(), F_OK));
}

// One starter configuration serves a table of steps, each an ordinary StepSpec with one thing
// spoiled. Whether the prolog left its mark tells how far the set-up got: root's job is refused
// before the prolog, the others after it.
TEST_F(StarterLaunchTest, RefusedStepsEndRejectedWithTheirReason) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    mztest::TestCluster::write_file(prolog,
                                    "#!/bin/sh\necho x >> " + cluster.dir() + "/prolog/ran\n");
    chmod(prolog.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\n");
    std::string secret = cluster.dir() + "/secret";
    mztest::TestCluster::write_file(secret, "root only\n");
    // Root could read this file, the owner cannot. The "Permission denied" expected below
    // therefore also shows that the input is opened with the owner's rights.
    chmod(secret.c_str(), 0600);

    // message is searched for as a part of the report's text, so it may stop before details such
    // as the host name. The wrong uid is 1, or 2 when the owner's is 1, so it differs from the
    // owner's in either case.
    struct Case {
        const char *what;
        std::function<void(StepSpec &)> shape;
        std::string message;
        bool prolog_runs;
    } cases[] = {
        {"root's job",
         [](StepSpec &s) {
             // Name, uid and gid are changed together so that they agree, and the step is refused
             // for being root's, not for a mismatch.
             s.user = "root";
             s.uid = 0;
             s.gid = 0;
         },
         "Cannot run a job for root, uid=0, gid=0.", false},
        {"unreadable input", [&](StepSpec &s) { s.input = secret; },
         "Cannot open stdin file. " + secret + ": Permission denied (13)", true},
        {"missing initial directory", [&](StepSpec &s) { s.iwd = cluster.dir() + "/none"; },
         "Cannot open stdout file. " + cluster.dir() + "/none/out.txt: No such file or directory",
         true},
        {"uid that is not the user's", [&](StepSpec &s) { s.uid = owner_uid == 1 ? 2 : 1; },
         "Uid cannot be verified on", true},
    };
    // The cases take 20 to 23, so each has its own step id and does not meet what an earlier one
    // left under its id.
    int number = 20;
    for (const Case &c : cases) {
        // The prolog's mark from the case before would count for this one. The result is ignored,
        // since there may be nothing to remove.
        unlink((cluster.dir() + "/prolog/ran").c_str());
        StepSpec s;
        s.number = number++;
        c.shape(s);
        {
            // Without this, last() could return the previous case's report. The block gives the
            // lock back before run(), so it is not held while new reports come in.
            std::lock_guard<std::mutex> l(received.m);
            received.reports.clear();
        }
        int pid = run(make_jobs(s));
        ASSERT_GT(pid, 0) << c.what;
        EXPECT_EQ(0, ended()) << c.what << "\n" << log(pid);
        Report r = last();
        EXPECT_EQ(Status::REJECTED, r.state) << c.what << "\n" << log(pid);
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.what << "\n"
                                                                 << r.messages << "\n"
                                                                 << log(pid);
        EXPECT_EQ(c.prolog_runs, access((cluster.dir() + "/prolog/ran").c_str(), F_OK) == 0)
            << c.what;
        // The cases share this directory, so an output file left by one would also fail those
        // after it.
        EXPECT_NE(0, access((iwd + "/out.txt").c_str(), F_OK)) << c.what;
    }
}

TEST_F(StarterLaunchTest, AChildThatCannotExecReportsOnceAndEndsWith255) {
    start();
    StepSpec s;
    s.number = 30;
    // The shell does not exist, so the child is started and fails only at its exec, with errno 2
    // (ENOENT). The failure has to travel back from the child to reach the report.
    s.shell = "/nonexistent/shell";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    Report r = last();
    EXPECT_EQ(Status::REJECTED, r.state) << log(pid);
    EXPECT_NE(std::string::npos, r.messages.find("Cannot exec process for program. errno=2"))
        << r.messages;
    // Besides the failed exec, the report must name the command at fault and the errno of a
    // separate stat on it.
    EXPECT_NE(std::string::npos,
              r.messages.find("stat check of command \"/nonexistent/shell\" returned errno=2"))
        << r.messages;
    std::string text = log(pid);
    size_t first = text.find("Received startup failure message from child starter");
    ASSERT_NE(std::string::npos, first) << text;
    // The search starts one character past the first match, so it finds only a second message;
    // there must be none.
    EXPECT_EQ(std::string::npos,
              text.find("Received startup failure message from child starter", first + 1));
    // 255 is how the child itself ended after the failed exec; the step is still expected as
    // REJECTED above, not as completed with that code.
    EXPECT_NE(std::string::npos, text.find("Task exited, termsig = 0, coredump = 0, retcode = 255"))
        << text;
}

}  // namespace
