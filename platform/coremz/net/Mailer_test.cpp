/*
 * Tests the mailer through its public interface, with real files and real child processes. Each
 * test gets a fresh temporary directory, which the fixture removes afterwards; mails land in its
 * "drop" subdirectory, and a small shell script stands in for the mail program. The program checks
 * are one shared method, run once without and once with a process manager, so that both ways of
 * starting the child are covered.
 */
#include "coremz/net/Mailer.h"
#include "coremz/runtime/ProcessMgr.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// remove() takes files and empty directories, so the walk must deliver a directory after its
// contents. A nonzero result ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

// A file that cannot be opened reads as "", so a missing mail shows up as a failed comparison.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp() puts the chosen name in place of the X characters.
        char tmpl[] = "/tmp/mzmail.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // Only the path is set: the directory itself is left for the mailer to create.
        drop = dir + "/drop";
    }
    // FTW_DEPTH visits contents before their directory, and FTW_PHYS keeps the walk from following
    // symbolic links out of it.
    void TearDown() override { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

    // A drop directory that does not exist gives an empty list, which is also how a test sees that
    // nothing was sent.
    std::vector<std::string> dropped() {
        std::vector<std::string> names;
        if (DIR *d = opendir(drop.c_str())) {
            // Skips "." and ".." but keeps other dot names: ".mail.1" has 'm' as its second
            // character and is listed. A leftover temporary file therefore raises the count.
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
    // Covers two blanks and a tab as separators, a name that keeps its own host, and line breaks
    // in the subject: "\r\n" becomes two blanks and the final newline one.
    ASSERT_EQ(0, m.initialize("alice  bob@elsewhere\tcarol", "node1", "Job 12\r\ncompleted\n"));
    m.append_line("Step %s ended with %d.", "node1.12.0", 3);
    // A percent sign in the data must arrive unchanged when it is passed as an argument.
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
    // With a null host the name stays bare, and neither the lines nor the recipients of the first
    // mail appear.
    EXPECT_EQ("To: dave\nSubject: again\n\nsecond\n", slurp(m.droppedFile().data()));
}

TEST_F(MailerTest, WithoutAcceptableRecipientsNothingIsSent) {
    const struct {
        const char *recipients;
        const char *host;
    } refused[] = {
        {"alice\nBcc:eve", nullptr},                          // header injection
        {"alice\rbob", nullptr},     {"-oQ/tmp/x", nullptr},  // option for the mail program
        {"alice;rm", nullptr},       {"a<b>", nullptr},      {"alice@@x", nullptr},
        {"alice@x@y", nullptr},      {"@host", nullptr},     {"alice@", nullptr},
        {"al\x01ice", nullptr},      {"", nullptr},          {"   ", nullptr},
        {"alice", "bad host"},       {"alice", "host\n"},
    };
    for (const auto &t : refused) {
        LocalMailer m;
        m.setDropDirectory(drop.c_str());
        EXPECT_EQ(-1, m.initialize(t.recipients, t.host, "s")) << t.recipients;
        // Holds for a bad host too, because the list is emptied before the host is checked.
        EXPECT_EQ(0, m.recipient_count()) << t.recipients;
        m.append_line("body");
        EXPECT_EQ(-1, m.send()) << t.recipients;
    }
    EXPECT_TRUE(dropped().empty());

    LocalMailer ok;
    EXPECT_EQ(0, ok.initialize("first.last user_2 x-y@h.example", nullptr, "s"));
    EXPECT_EQ(3, ok.recipient_count());
}

// One administrator name the safe form refuses must not keep the mail from
// the others (a spool failure would otherwise be told to nobody).
TEST_F(MailerTest, RefusedNamesAreLeftOutAndTheOthersGetTheMail) {
    LocalMailer m;
    m.setDropDirectory(drop.c_str());
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, m.initialize("-oQ/tmp/x root alice;rm ops@h.example a@@b x\nBcc:eve", "node1",
                              "Spool failure"));
    ASSERT_EQ(2, m.recipient_count());
    EXPECT_EQ("root@node1", std::string(m.recipient(0).data()));
    EXPECT_EQ("ops@h.example", std::string(m.recipient(1).data()));
    m.append_line("The spool cannot be written.");
    ASSERT_EQ(0, m.send());
    ASSERT_EQ(1u, dropped().size());
    EXPECT_EQ(
        "To: root@node1, ops@h.example\nSubject: Spool failure\n\nThe spool cannot be "
        "written.\n",
        slurp(m.droppedFile().data()));

    // Each refused name is logged, in a form that cannot break the log line.
    for (const char *name : {"-oQ/tmp/x", "alice;rm", "a@@b", "x\\x0aBcc:eve"}) {
        // The names are given as the log shows them, so the newline of the last one is spelled
        // \x0a.
        std::string line = std::string("Mail \"Spool failure\": the recipient name \"") + name +
                           "\" is not acceptable; it is left out.\n";
        EXPECT_TRUE(log.contains(line)) << line;
    }
    // "not sent" belongs to mails that fail as a whole and must not appear when some recipients
    // remain.
    for (const std::string &l : log.lines()) EXPECT_EQ(std::string::npos, l.find("not sent")) << l;
}

// Delivery through a program, and its failures; run with and without the
// program's process manager (which then reaps the child).
void MailerTest::program_delivery() {
    // The program records its arguments and standard input.
    std::string prog = dir + "/fake-sendmail";
    // The stream is a temporary, closed at the end of this statement; a script still open for
    // writing could not be executed. Each argument is recorded in brackets on its own line, so
    // that wrong splitting is visible.
    std::ofstream(prog) << "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
                        << dir
                        << "/args\n"
                           "cat > "
                        << dir << "/stdin\n";
    chmod(prog.c_str(), 0755);

    LocalMailer m;
    // Null hands the choice to the configuration, so the program is reached only while
    // MAIL_DROP_DIR is empty there.
    m.setDropDirectory(nullptr);
    // The double blank must not produce an empty argument.
    m.setMailProgram((prog + " -oi  -x").c_str());
    ASSERT_EQ(0, m.initialize("alice bob", "h", "hello"));
    // Text that a shell would expand must come through as written.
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
    // The first two commands get as far as an attempt to run them; the relative path is refused
    // before that.
    for (const auto &t : cases) {
        LocalMailer m;
        m.setDropDirectory(nullptr);
        m.setMailProgram(t.command.c_str());
        ASSERT_EQ(0, m.initialize("alice", nullptr, "s"));
        EXPECT_EQ(-1, m.send()) << t.what;
    }
}

TEST_F(MailerTest, MailProgramRunDirectly) {
    // The fork branch is taken only without a manager, so this test has to run before one is
    // installed.
    ASSERT_EQ(nullptr, ProcessQueuedInterrupt::process_manager);
    program_delivery();
}

TEST_F(MailerTest, MailProgramRunByTheProcessManager) {
    // From here on run_program() starts its child with spawnv and waits through the Process
    // object.
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    program_delivery();
}

}  // namespace
