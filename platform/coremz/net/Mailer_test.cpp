#include "coremz/net/Mailer.h"
#include "coremz/runtime/ProcessMgr.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mzmail.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        drop = dir + "/drop";
    }
    void TearDown() override { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

    std::vector<std::string> dropped() {
        std::vector<std::string> names;
        if (DIR *d = opendir(drop.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.'))
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    void program_delivery();

    std::string dir, drop;
};

TEST_F(MailerTest, DropDirectoryGetsTheWholeMessage) {
    LocalMailer m;
    m.setDropDirectory(drop.c_str());
    ASSERT_EQ(0, m.initialize("alice  bob@elsewhere\tcarol", "node1", "Job 12\r\ncompleted\n"));
    m.append_line("Step %s ended with %d.", "node1.12.0", 3);
    m.append_line("%s", "100% done");
    ASSERT_EQ(0, m.send());

    std::vector<std::string> files = dropped();
    ASSERT_EQ(1u, files.size());  // no temporary file left behind
    EXPECT_EQ(0u, files[0].find("mail."));
    EXPECT_EQ(drop + "/" + files[0], std::string(m.droppedFile().data()));
    EXPECT_EQ(
        "To: alice@node1, bob@elsewhere, carol@node1\n"
        "Subject: Job 12  completed \n"
        "\n"
        "Step node1.12.0 ended with 3.\n"
        "100% done\n",
        slurp(drop + "/" + files[0]));
    struct stat st;
    ASSERT_EQ(0, stat((drop + "/" + files[0]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A second mail is a second file; initialize starts a new body.
    ASSERT_EQ(0, m.initialize("dave", nullptr, "again"));
    m.append_line("second");
    ASSERT_EQ(0, m.send());
    EXPECT_EQ(2u, dropped().size());
    EXPECT_EQ("To: dave\nSubject: again\n\nsecond\n", slurp(m.droppedFile().data()));
}

TEST_F(MailerTest, UnacceptableRecipientsStopTheMail) {
    const struct {
        const char *recipients;
        const char *host;
    } refused[] = {
        {"alice\nBcc: eve", nullptr},                          // header injection
        {"alice\rbob", nullptr},      {"-oQ/tmp/x", nullptr},  // option for the mail program
        {"alice;rm", nullptr},        {"a<b>", nullptr},      {"alice@@x", nullptr},
        {"alice@x@y", nullptr},       {"@host", nullptr},     {"alice@", nullptr},
        {"al\x01ice", nullptr},       {"", nullptr},          {"   ", nullptr},
        {"alice", "bad host"},        {"alice", "host\n"},
    };
    for (const auto &t : refused) {
        LocalMailer m;
        m.setDropDirectory(drop.c_str());
        EXPECT_EQ(-1, m.initialize(t.recipients, t.host, "s")) << t.recipients;
        EXPECT_EQ(0, m.recipient_count()) << t.recipients;
        m.append_line("body");
        EXPECT_EQ(-1, m.send()) << t.recipients;
    }
    EXPECT_TRUE(dropped().empty());

    LocalMailer ok;
    EXPECT_EQ(0, ok.initialize("first.last user_2 x-y@h.example", nullptr, "s"));
    EXPECT_EQ(3, ok.recipient_count());
}

// Delivery through a program, and its failures; run with and without the
// program's process manager (which then reaps the child).
void MailerTest::program_delivery() {
    // The program records its arguments and standard input.
    std::string prog = dir + "/fake-sendmail";
    std::ofstream(prog) << "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
                        << dir
                        << "/args\n"
                           "cat > "
                        << dir << "/stdin\n";
    chmod(prog.c_str(), 0755);

    LocalMailer m;
    m.setDropDirectory(nullptr);
    m.setMailProgram((prog + " -oi  -x").c_str());
    ASSERT_EQ(0, m.initialize("alice bob", "h", "hello"));
    m.append_line("line $(HOME) `id`");
    ASSERT_EQ(0, m.send());
    EXPECT_EQ("[-oi]\n[-x]\n[alice@h]\n[bob@h]\n", slurp(dir + "/args"));
    EXPECT_EQ("To: alice@h, bob@h\nSubject: hello\n\nline $(HOME) `id`\n", slurp(dir + "/stdin"));
    EXPECT_TRUE(dropped().empty());

    const struct {
        const char *what;
        std::string command;
    } cases[] = {
        {"exit status", "/bin/false"},
        {"missing program", dir + "/no-such-program"},
        {"relative path", "sendmail -oi"},
    };
    for (const auto &t : cases) {
        LocalMailer m;
        m.setDropDirectory(nullptr);
        m.setMailProgram(t.command.c_str());
        ASSERT_EQ(0, m.initialize("alice", nullptr, "s"));
        EXPECT_EQ(-1, m.send()) << t.what;
    }
}

TEST_F(MailerTest, MailProgramRunDirectly) {
    ASSERT_EQ(nullptr, ProcessQueuedInterrupt::process_manager);
    program_delivery();
}

TEST_F(MailerTest, MailProgramRunByTheProcessManager) {
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    program_delivery();
}

}  // namespace
