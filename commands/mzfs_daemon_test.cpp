// mzfs against the real negotiator: the listing for an administrator and
// the refusal of another user; a save into the central manager's save
// directory (a 0600 file) and one elsewhere (refused there); a reset that
// no schedd can take; fair share off and the default scheduler; the option
// refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "testing/NegotiatorPeers.h"
#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzfs";
const std::string usage =
    "Usage: mzfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist "
    "] ]\n";

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

class MzfsDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void start(const std::string &global) {
        savedir = cluster.dir() + "/fairshare";
        mkdir(savedir.c_str(), 0700);
        ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FAIRSHARE D_FULLDEBUG\n"
                                            "MIROZ_ADMIN = root\nFAIR_SHARE_SAVEDIR = " +
                                                savedir + "\n" + global,
                                            "default: type = user\n  fair_shares = 10\n"
                                            "alice: type = user\n  fair_shares = 30\n"
                                            "default: type = group\ndefault: type = class\n"))
            << out();
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, cluster.config_file());
    }
    std::string savedir;
};

const char *const fair_share_on =
    "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 5\n";

TEST_F(MzfsDaemonTest, AdministratorListsSavesAndOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    chmod(cluster.dir().c_str(), 0755);
    start(fair_share_on);

    mztest::Outcome all = run({"-u", "alice"});
    ASSERT_EQ(0, all.status) << all.out;
    EXPECT_EQ(0u, all.out.find("Current Time: ")) << all.out;
    EXPECT_NE(std::string::npos,
              all.out.find("\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 5 hours\n\n"
                           "Name                 Type  Allocated Shares Used Shares\n"
                           "-------------------- ----- ---------------- -----------\n"
                           "alice                user                30           0\n"))
        << all.out;

    mztest::Outcome other = mztest::run_as(65534, 65534, program, {}, cluster.config_file());
    EXPECT_EQ(1, other.status) << other.out;
    EXPECT_EQ("mzfs: 2512-025 Only the Mirozen administrator is permitted to issue this command.\n",
              other.out);
    mztest::Outcome other_save =
        mztest::run_as(65534, 65534, program, {"-s", savedir}, cluster.config_file());
    EXPECT_EQ(1, other_save.status) << other_save.out;
    EXPECT_TRUE(files_in(savedir).empty());

    // The save goes into the save directory, under a name of the command's
    // making, readable by the central manager's owner only.
    mztest::Outcome save = run({"-s", savedir + "/"});
    ASSERT_EQ(0, save.status) << save.out << log();
    std::vector<std::string> saved = files_in(savedir);
    ASSERT_EQ(1u, saved.size());
    EXPECT_EQ(0u, saved[0].find("fair_share_data.")) << saved[0];
    EXPECT_NE(std::string::npos, save.out.find(savedir + "/" + saved[0])) << save.out;
    struct stat st;
    ASSERT_EQ(0, stat((savedir + "/" + saved[0]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Elsewhere is the central manager's to refuse.
    const std::string elsewhere = cluster.dir() + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    mztest::Outcome refused = run({"-s", elsewhere});
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos,
              refused.out.find("mzfs: Check the central manager log for more information.\n"))
        << refused.out;
    EXPECT_TRUE(files_in(elsewhere).empty());

    // No schedd is known: the reset is refused with the same advice.
    mztest::Outcome reset = run({"-r"});
    EXPECT_EQ(1, reset.status) << reset.out;
    EXPECT_NE(std::string::npos,
              reset.out.find("mzfs: Check the central manager log for more information.\n"))
        << reset.out;
}

TEST_F(MzfsDaemonTest, FairShareOffOrAnotherScheduler) {
    start("SCHEDULER_TYPE = BACKFILL\n");
    mztest::Outcome off = run({});
    EXPECT_EQ(1, off.status) << off.out;
    EXPECT_EQ("mzfs: 2512-710 Support for fair share scheduling is not enabled.\n", off.out);
}

TEST_F(MzfsDaemonTest, TheDefaultSchedulerAndTheOptionRefusals) {
    start("");
    mztest::Outcome other = run({});
    EXPECT_EQ(1, other.status) << other.out;
    EXPECT_EQ(
        "mzfs: The scheduler in use does not support this function. This function is only "
        "available under the \"BACKFILL\" scheduler.\n",
        other.out);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-?"}, 0, usage},
        {{"-z"}, 1, usage},
        {{"-s"}, 1, usage},
        {{"-u", "a", "-s", "d"}, 1, usage},
        {{"-s", "d", "-u", "a"}, 1, usage},
        {{"-g", "staff", "-r"}, 1, usage},
        {{"-r", "-g", "staff"}, 1, usage},
        {{"-u"},
         1,
         "mzfs: 2512-251 No userlist was specified. A userlist is required with the -u "
         "option.\n" +
             usage},
        {{"-g"},
         1,
         "mzfs: 2512-848 No grouplist was specified. grouplist is required with the -g "
         "option.\n" +
             usage},
        {{"-H"}, 0, " -r [savedfile]\n\n     Resets fair share scheduling"},
    };
    for (const Case &c : cases) {
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args[0] << "\n" << r.out;
    }
}

}  // namespace
