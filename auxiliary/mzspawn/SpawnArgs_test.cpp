// mzspawn's command lines: a table of argument lists and what each gives,
// then the programs themselves for what ends before any connection (the
// version line, a kill order, the argument errors and their statuses, a
// step that cannot be reached).
#include "SpawnArgs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct ArgCase {
    const char *name;
    std::vector<std::string> args;
    SpawnArgs::Outcome outcome;
    std::string host, user, command;
};

TEST(SpawnArgsTest, ArgumentListsGiveTheirHostUserAndCommand) {
    const std::string long_user(200, 'u');
    const std::vector<ArgCase> cases = {
        {"nothing", {}, SpawnArgs::MISSING, "", "", ""},
        {"version", {"-v"}, SpawnArgs::VERSION, "", "", ""},
        {"version only first", {"ex2", "-v"}, SpawnArgs::BAD_OPTION, "ex2", "", ""},
        {"host alone", {"ex2"}, SpawnArgs::MISSING, "ex2", "", ""},
        {"three words, three blanks",
         {"ex2", "a.out", "-x", "1"},
         SpawnArgs::RUN,
         "ex2",
         "",
         "a.out -x 1 "},
        {"-q dropped", {"-q", "ex2", "prog"}, SpawnArgs::RUN, "ex2", "", "prog "},
        {"-quiet dropped too", {"-quiet", "ex2", "prog"}, SpawnArgs::RUN, "ex2", "", "prog "},
        {"-q and nothing else", {"-q"}, SpawnArgs::MISSING, "", "", ""},
        {"-l and -n", {"ex2", "-l", "bob", "-n", "prog"}, SpawnArgs::RUN, "ex2", "bob", "prog "},
        {"-l joined", {"ex2", "-lbob", "prog"}, SpawnArgs::RUN, "ex2", "bob", "prog "},
        {"-nl", {"ex2", "-nl", "bob", "prog"}, SpawnArgs::RUN, "ex2", "bob", "prog "},
        {"long user cut",
         {"ex2", "-l", long_user, "prog"},
         SpawnArgs::RUN,
         "ex2",
         std::string(128, 'u'),
         "prog "},
        {"options stop at the command",
         {"ex2", "prog", "-l", "x"},
         SpawnArgs::RUN,
         "ex2",
         "",
         "prog -l x "},
        {"-- ends the options", {"ex2", "--", "-prog"}, SpawnArgs::RUN, "ex2", "", "-prog "},
        {"unknown option", {"ex2", "-x", "prog"}, SpawnArgs::BAD_OPTION, "ex2", "", ""},
        {"-l without value", {"ex2", "-l"}, SpawnArgs::BAD_OPTION, "ex2", "", ""},
        {"no command after options", {"ex2", "-n"}, SpawnArgs::MISSING, "ex2", "", ""},
        {"kill command", {"ex2", "kill", "-9", "77"}, SpawnArgs::NOTHING, "ex2", "", ""},
        {"kill by path", {"ex2", "-n", "/bin/kill", "77"}, SpawnArgs::NOTHING, "ex2", "", ""},
        {"kill inside a word is a command",
         {"ex2", "./skillful", "killer"},
         SpawnArgs::RUN,
         "ex2",
         "",
         "./skillful killer "},
        {"a host named kill", {"kill", "prog"}, SpawnArgs::RUN, "kill", "", "prog "},
        {"command past its limit",
         {"ex2", std::string(4000, 'a'), std::string(4000, 'b'), std::string(200, 'c')},
         SpawnArgs::TOO_LONG,
         "ex2",
         "",
         ""},
    };
    for (const ArgCase &c : cases) {
        SpawnArgs a = parseSpawnArgs(c.args);
        EXPECT_EQ(c.outcome, a.outcome) << c.name;
        if (c.outcome == SpawnArgs::VERSION) continue;
        EXPECT_EQ(c.host, a.host) << c.name;
        EXPECT_EQ(c.user, a.user) << c.name;
        EXPECT_EQ(!c.user.empty(), a.user_given) << c.name;
        EXPECT_EQ(c.command, a.command) << c.name;
    }
    // The longest command that fits.
    SpawnArgs fits = parseSpawnArgs({"ex2", std::string(SpawnArgs::COMMAND_MAX - 1, 'a')});
    EXPECT_EQ(SpawnArgs::RUN, fits.outcome);
    EXPECT_EQ(size_t(SpawnArgs::COMMAND_MAX), fits.command.size());
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the program with args and env (replacing the environment).
Outcome run(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env) {
    Outcome r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        close(fd);
        return s;
    };
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(SpawnArgsTest, TheProgramsEndWithTheirStatusesBeforeAnyConnection) {
    const std::string dir = MIROZ_BINARY_DIR "/auxiliary/";
    const std::vector<std::string> no_step = {"PATH=/usr/bin:/bin"};
    const std::vector<std::string> step = {"PATH=/usr/bin:/bin", "MIROZ_STEP_ID=h.1.0"};
    for (const char *name : {"mzspawn", "mzspawn.stdio"}) {
        const std::string prog = dir + name;
        const std::string n(name);
        Outcome v = run(prog, {"-v"}, no_step);
        EXPECT_EQ(0, v.status) << n;
        EXPECT_EQ(0u, v.out.find(n + " ")) << v.out;
        EXPECT_NE(std::string::npos, v.out.find("  194\n")) << v.out;

        const std::string arg_error =
            n + ": Error processing arguments to " + n + ".  Cannot continue!\n";
        Outcome none = run(prog, {}, step);
        EXPECT_EQ(1, none.status) << n;
        EXPECT_EQ(arg_error, none.err);
        EXPECT_EQ("", none.out);

        Outcome unset = run(prog, {"ex2", "prog"}, no_step);
        EXPECT_EQ(255, unset.status) << n;
        EXPECT_EQ(n + ": MIROZ_STEP_ID is not set! Cannot continue!\n", unset.err);

        Outcome bad = run(prog, {"ex2", "-z", "prog"}, step);
        EXPECT_EQ(255, bad.status) << n;
        EXPECT_EQ(arg_error, bad.err);

        Outcome kill = run(prog, {"ex2", "kill", "-9", "1"}, no_step);
        EXPECT_EQ(0, kill.status) << n;
        EXPECT_EQ("", kill.out + kill.err);
    }
}

// A host that cannot be reached: 2512-942 on standard output (not standard
// error), status 1, and with MZSPAWN_DEBUG the debug lines.
TEST(SpawnArgsTest, AHostThatCannotBeReachedPrints2512_942) {
    const std::string prog = MIROZ_BINARY_DIR "/auxiliary/mzspawn";
    char dir[] = "/tmp/mzspawn-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string config = std::string(dir) + "/Miroz_config";
    FILE *f = fopen(config.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // A port nobody listens on.
    fputs("MIROZ_STARTD_PORT = 1\n", f);
    fclose(f);
    Outcome r = run(
        prog, {"127.0.0.1", "-l", "bob", "-n", "echo", "hi"},
        {"PATH=/usr/bin:/bin", "MIROZ_STEP_ID=h.1.0", "MZSPAWN_DEBUG=1", "MIROZ_CONFIG=" + config});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(
        "mzspawn: 2512-942 A communication error occurred while trying to connect to "
        "Miroz_startd on 127.0.0.1.\n",
        r.out);
    EXPECT_NE(std::string::npos, r.err.find("mzspawn - DEBUG - username: bob\n")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("mzspawn - DEBUG - host: 127.0.0.1 \n\tstep_id: h.1.0\n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("mzspawn - DEBUG - COMMAND: echo hi \n")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("mzspawn - DEBUG - The Task is started. The file descriptor is = -2.\n"))
        << r.err;
    unlink(config.c_str());
    rmdir(dir);
}

}  // namespace
