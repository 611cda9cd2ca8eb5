/*
 * Exercises the command-line support routines with real argument vectors, text lists and files in
 * a temporary directory. Many of the tests are tables whose rows build fresh input, call one
 * routine and compare its result, the cursor it leaves and the messages LogCapture caught. Argv
 * supplies the null-ended vector the cursor routines walk, and texts turns a returned list into a
 * vector for comparison. OfficialHostname and the exit status belong to the whole process, so a
 * test that changes them can affect those that run after it.
 */
#include "commands/CmdSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "coremz/runtime/DaemonNames.h"
#include "testing/LogCapture.h"

namespace {

// An argument vector that owns its words.
struct Argv {
    // The pointers are taken from the member words, not from the parameter, so they stay valid as
    // long as the object does. A copy of an Argv would still point into the words of the original.
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // The index may equal the number of words: that is the address of the final null, where a
    // cursor stands once everything was taken.
    char **at(int i) { return ptrs.data() + i; }
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// A null list and an empty list both give an empty vector, so a test that cares about the
// difference has to check the pointer itself.
std::vector<std::string> texts(char **list) {
    std::vector<std::string> out;
    for (char **p = list; p && *p; p++) out.push_back(*p);
    return out;
}

TEST(OperandLists, StringsStopAtAnOptionAndTheEnd) {
    struct Case {
        std::vector<std::string> words;
        bool null_list;
        std::vector<std::string> taken;
        int cursor_after;
    } cases[] = {
        {{}, true, {}, 0},              // nothing at the cursor: no list
        {{"-u", "ann"}, false, {}, 0},  // an option first: an empty list
        {{"a", "b", "-u", "c"}, false, {"a", "b"}, 2},
        {{"a", "b"}, false, {"a", "b"}, 2},
        {{"-"}, false, {}, 0},
    };
    for (auto &c : cases) {
        // The three routines share one contract, so every row runs through each of them with a
        // fresh vector and cursor.
        for (int form = 0; form < 3; form++) {
            Argv v(c.words);
            char **cur = v.at(0);
            // Starting at -1 shows that GetStrings2 stores a count even when it returns no list:
            // the first row expects 0.
            int count = -1;
            char **list = form == 0   ? GetStrings(&cur)
                          : form == 1 ? GetStrings2(&cur, &count)
                                      : GetHosts(&cur, 0);
            EXPECT_EQ(c.null_list, list == nullptr) << form;
            EXPECT_EQ(c.taken, texts(list)) << form;
            if (form == 1) {
                EXPECT_EQ(int(c.taken.size()), count);
            }
            EXPECT_EQ(v.at(c.cursor_after), cur) << form;
            free_list(list);
        }
    }
}

TEST(OperandLists, A129thHostGrowsTheListOnceBy32) {
    std::vector<std::string> words;
    // One word more than OPERAND_LIST_START: h0 to h127 fill the first 128 slots and h128 forces
    // the growth to 128 + 32 = 160.
    for (int i = 0; i < 129; i++) words.push_back("h" + std::to_string(i));
    Argv v(words);
    char **cur = v.at(0);
    char **list = GetHosts(&cur, 0);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(129, size_of_list(reinterpret_cast<void **>(list)));
    EXPECT_STREQ("h128", list[128]);
    EXPECT_EQ(nullptr, list[129]);
    // Room for 160 texts plus the terminator (the sanitizer checks the
    // reads), the unused slots zeroed.
    for (int i = 129; i <= 160; i++) EXPECT_EQ(nullptr, list[i]) << i;
    free_list(list);
}

TEST(OperandLists, IdentifiersBecomeJobAndStepLists) {
    // The global is replaced by a malloc'd text so that it can be freed again in the same way; the
    // new name stays in place after the test.
    free(OfficialHostname);
    OfficialHostname = strdup("local.example");
    // The numbers are split off from the right, so a host may contain dots: node1.example.com.7.3
    // is job 7, step 3. "4" and "5.1" have no host and get local.example. The option at index 5
    // stops GetProcs2.
    Argv v({"h.12", "h.12.0", "node1.example.com.7.3", "4", "5.1", "-u"});
    char **cur = v.at(0);
    PROC_ID *ids = nullptr;
    int count = 0;
    ASSERT_EQ(1, GetProcs2(&cur, &ids, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ(v.at(5), cur);
    char **steps = nullptr, **jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj));
    EXPECT_EQ((std::vector<std::string>{"h.12.0", "node1.example.com.7.3", "local.example.5.1"}),
              texts(steps));
    EXPECT_EQ((std::vector<std::string>{"h.12", "local.example.4"}), texts(jobs));
    EXPECT_EQ(3, ns);
    EXPECT_EQ(2, nj);
    free_list(steps);
    free_list(jobs);
    // Only the array is freed, because the host texts belong to the process and not to the
    // records.
    free(ids);

    // GetProcs does not stop at an option word; an empty vector is a
    // success with an empty list.
    Argv none({});
    cur = none.at(0);
    ASSERT_EQ(1, GetProcs(&cur, &ids));
    ASSERT_NE(nullptr, ids);
    // A record with job number 0 ends the identifier list, so an empty list is that one record.
    EXPECT_EQ(0, ids[0].job_number);
    free(ids);
}

TEST(OperandLists, AMalformedIdentifierIsRefusedWith2512_232) {
    // "h.0" is refused, which keeps job number 0 free as the end mark. "-u" is in the list because
    // GetProcs tries to parse it instead of stopping there.
    for (const char *bad : {"h.x", "h.", ".12", "h.12.0.", "h.0", "h.99999999999", "-u"}) {
        LogCapture log(D_ALWAYS);
        Argv v({bad});
        char **cur = v.at(0);
        // A pointer that is not null beforehand proves that the failing call itself sets it to
        // null.
        PROC_ID *ids = reinterpret_cast<PROC_ID *>(1);
        EXPECT_EQ(0, GetProcs(&cur, &ids)) << bad;
        EXPECT_EQ(nullptr, ids) << bad;
        ASSERT_EQ(1u, log.lines().size()) << bad;
        EXPECT_NE(std::string::npos, log.lines()[0].find("2512-232")) << bad;
        EXPECT_NE(std::string::npos, log.lines()[0].find(std::string("\"") + bad + "\""));
    }
}

TEST(OperandLists, RecordsThatCannotBeNamedAreDropped) {
    std::string long_host(300, 'h');
    // Only the first record (a whole job) and the sixth (step 0) survive. Step -2, job -3, the
    // null host and the 300-character host are skipped without ending the walk; the record with
    // job 0 ends it.
    PROC_ID ids[] = {{12, -1, const_cast<char *>("h")},
                     {12, -2, const_cast<char *>("h")},
                     {-3, 0, const_cast<char *>("h")},
                     {7, 0, nullptr},
                     {8, 0, long_host.data()},
                     {12, 0, const_cast<char *>("h")},
                     {0, 0, nullptr}};
    char **steps = nullptr, **jobs = nullptr;
    ASSERT_EQ(1, CreateSteplistJoblist(&steps, &jobs, ids));
    EXPECT_EQ(std::vector<std::string>{"h.12.0"}, texts(steps));
    EXPECT_EQ(std::vector<std::string>{"h.12"}, texts(jobs));
    free_list(steps);
    free_list(jobs);
    PROC_ID empty[] = {{0, 0, nullptr}};
    steps = jobs = reinterpret_cast<char **>(1);
    // With nothing to name the result is 0 and both outputs are overwritten with null, so a caller
    // may free them without a check.
    EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, empty));
    EXPECT_EQ(nullptr, steps);
    EXPECT_EQ(nullptr, jobs);
}

TEST(OperandLists, ManyJobsAndStepsGrowTheirListsApart) {
    std::vector<PROC_ID> ids;
    // Both kinds pass the starting room of 128, at different lengths (150 and 140), so each list
    // has to keep its own size and count.
    for (int i = 1; i <= 150; i++) ids.push_back({i, -1, const_cast<char *>("h")});
    for (int i = 1; i <= 140; i++) ids.push_back({i, 0, const_cast<char *>("h")});
    ids.push_back({0, 0, nullptr});
    char **steps = nullptr, **jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj));
    EXPECT_EQ(140, ns);
    EXPECT_EQ(150, nj);
    EXPECT_EQ(nullptr, steps[140]);
    EXPECT_EQ(nullptr, jobs[150]);
    EXPECT_STREQ("h.150", jobs[149]);
    free_list(steps);
    free_list(jobs);
}

TEST(OperandLists, AddedStringsStayUnique) {
    char **list = create_new_list("b");
    add_string_to_list(&list, "a");
    // The repeated "b" and the null text leave the list as it is; new texts go to the end, which
    // gives b, a and not a sorted list.
    add_string_to_list(&list, "b");
    add_string_to_list(&list, nullptr);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), texts(list));
    EXPECT_EQ(2, size_of_list(reinterpret_cast<void **>(list)));
    free_list(list);
    EXPECT_EQ(nullptr, create_new_list(nullptr));
    EXPECT_EQ(0, size_of_list(nullptr));
}

TEST(OperandLists, ClusterOperandsAreStrippedAndAddedOnce) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> clusters;
    } cases[] = {
        {{"all"}, {}},  // no multicluster environment: nothing added
        {{"all,east"}, {"all,east"}},
        {{" east ", "west", "east", "-u"}, {"east", "west"}},
        {{"  "}, {}},
    };
    for (auto &c : cases) {
        Argv v(c.words);
        char **cur = v.at(0);
        SimpleVector<string> got(0, 5);
        GetClusters(&cur, nullptr, got);
        std::vector<std::string> names;
        for (int i = 0; i < got.size(); i++) names.push_back(got[i].data());
        EXPECT_EQ(c.clusters, names);
    }
}

TEST(OperandLists, AnyAmongTheClustersEndsTheProgram) {
    // The statement runs in a child process, so the exit ends only that child. The empty pattern
    // accepts whatever it writes to standard error.
    EXPECT_EXIT(
        {
            Argv v({"east", "any"});
            char **cur = v.at(0);
            SimpleVector<string> got(0, 5);
            GetClusters(&cur, nullptr, got);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(Columns, WidthsPadTruncateOrLeaveTheText) {
    struct Case {
        int width, right;
        const char *text, *expected;
    } cases[] = {
        {10, 0, "abcdefghijklmn", "abcdefghij"},
        {10, 0, "abc", "abc       "},
        {10, 1, "abc", "       abc"},
        {-10, 0, "abcdefghijklmn", "abcdefghijklmn"},
        {-10, 0, "abc", "abc       "},
        {-10, 7, "abc", "       abc"},
        {0, 0, "abc", "abc"},
        {0, 1, "", ""},
    };
    for (const auto &c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "H", 14, 1, c.width);
        string out;
        print_with_width(out, &r, c.text, c.right);
        EXPECT_STREQ(c.expected, out.data()) << c.width << " " << c.text;
    }
}

TEST(Columns, ResizeKeepsTheSignAndSeparatorsRepeat) {
    struct {
        int width;
        const char *text;
        int expected;
    } resize[] = {{-5, "123456789", -9}, {12, "123456789", 12}, {0, "abc", 3}, {4, "", 4}};
    for (const auto &c : resize) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "H", 14, 1, c.width);
        resize_disp_rec(&r, c.text);
        EXPECT_EQ(c.expected, r.width) << c.width;
    }
    struct {
        int width;
        const char *piece, *expected;
    } sep[] = {{-4, "-", "----"}, {3, "=", "==="}, {1, "-", "-"}, {0, "-", "-"}, {2, "ab", "abab"}};
    for (const auto &c : sep) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "H", 14, 1, c.width);
        string out;
        print_separator(out, &r, c.piece);
        EXPECT_STREQ(c.expected, out.data()) << c.width;
    }
}

TEST(Columns, TruncationAndClamps) {
    char five[] = "abcde";
    char *t = trunc_string(five, 5);
    // A text as long as the limit is already copied to another buffer; only a shorter one comes
    // back as the same pointer.
    EXPECT_NE(five, t);
    EXPECT_STREQ("abcde", t);
    EXPECT_EQ(five, trunc_string(five, 6));
    EXPECT_STREQ("ab", trunc_string(five, 2));
    std::string big(5000, 'x');
    // The limit of 4500 is itself cut to 4095 characters.
    EXPECT_EQ(4095u, strlen(trunc_string(big.data(), 4500)));

    // The two integer clamps differ below zero: z_imax gives -1 for a negative number, p_imax
    // gives 0.
    EXPECT_EQ(-1, z_imax(-3, 999));
    EXPECT_EQ(999, z_imax(1500, 999));
    EXPECT_EQ(0, z_imax(0, 999));
    EXPECT_EQ(0, p_imax(-3, 10));
    EXPECT_EQ(4, p_imax(4, 10));
    EXPECT_DOUBLE_EQ(1.0, p_dmax(2.5, 1.0));
    EXPECT_DOUBLE_EQ(0.0, p_dmax(-0.5, 1.0));
    set_rc(1);
    EXPECT_EQ(1, get_rc());
    // The status is shared by the process, so it is put back for the tests that follow.
    set_rc(0);
}

TEST(CommandLine, TheFirstNonAsciiWordDecides) {
    Argv ok({"mzq", "-u", "ann"});
    EXPECT_EQ(0, NLS_CommandLineCheck(3, ok.at(0), "mzq"));
    // The last word holds bytes outside ASCII. It has index 2, so a call with argc 2 does not
    // reach it.
    Argv bad({"mzq", "-u", "j\xc3\xb6rg"});
    EXPECT_NE(0, NLS_CommandLineCheck(3, bad.at(0), "mzq"));
    EXPECT_EQ(0, NLS_CommandLineCheck(2, bad.at(0), "mzq"));  // only argc words
    EXPECT_EQ(0, NLS_CommandLineCheck(0, nullptr, "mzq"));
}

// Gives each name its own bit, such as 1 << 2 = 4 for "class". The names have no percent sign, so
// GetUserFormatList has to remove it before the call.
int check_category(const char *word, int *, int) {
    static const char *names[] = {"id", "owner", "class", "host", "st"};
    for (int i = 0; i < 5; i++)
        if (strcmp(word, names[i]) == 0) return 1 << i;
    return -1;
}

TEST(CommandLine, UserFormatListsAreCheckedAndBounded) {
    struct Case {
        std::vector<std::string> words;
        int rc, count;
        const char *message;
    } cases[] = {
        {{}, -1, 0, nullptr},
        {{"-u"}, 0, 0, nullptr},
        {{"%id", "%owner", "-u"}, 0, 2, nullptr},
        {{"%id", "%bogus"}, -1, 2, "2512-296"},
        {{"%id", "%st", "%id"}, -1, 3, "2512-293"},
    };
    for (auto &c : cases) {
        LogCapture log(D_ALWAYS);
        Argv v(c.words);
        char **cur = v.at(0);
        int cats[USER_FORMAT_CAPACITY] = {}, count = -1;
        EXPECT_EQ(c.rc, GetUserFormatList(&cur, cats, &count, check_category));
        EXPECT_EQ(c.count, count);
        if (c.message) {
            ASSERT_EQ(1u, log.lines().size());
            EXPECT_NE(std::string::npos, log.lines()[0].find(c.message));
        }
    }
    // More words than the array holds: the extra ones are refused and
    // nothing is stored past the array.
    std::vector<std::string> many(5, "%id");
    for (int i = 0; i < 3; i++) many.push_back("%host");
    Argv v(many);
    char **cur = v.at(0);
    // Exactly as many slots as the capacity passed below. Eight words are given, yet the count
    // stops at 4.
    int cats[4] = {0, 0, 0, 0};
    int count = 0;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-1, GetUserFormatList(&cur, cats, &count, check_category, 4));
    EXPECT_EQ(4, count);
    EXPECT_EQ(nullptr, *cur);  // every word was looked at
}

class CmRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/cmrecXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        // The file goes first because rmdir removes only an empty directory.
        unlink((dir + "/Miroz_CM").c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // ReadCmRec opens it. Opening truncates the file, so no row sees the text of an earlier
        // one.
        std::ofstream(dir + "/Miroz_CM", std::ios::binary) << text;
    }
    std::string dir;
};

TEST_F(CmRecordTest, TheRecordIsTheFirst256BytesWithoutTrailingBlanks) {
    struct Case {
        std::string file, record;
    } cases[] = {
        {std::string(300, 'c'), std::string(256, 'c')},
        {"", ""},
        {"cm1.example\n", "cm1.example"},
        {"cm1.example \r\n\n", "cm1.example"},
        {std::string(255, 'c') + "\n", std::string(255, 'c')},
    };
    for (const Case &c : cases) {
        write(c.file);
        char *rec = ReadCmRec(dir.c_str());
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(c.record, rec);
        free(rec);
    }
    // With the directory gone the result is null, unlike the "" of an empty file. The directory is
    // made again below so that the fixture's own TearDown finds it.
    TearDown();
    EXPECT_EQ(nullptr, ReadCmRec(dir.c_str()));
    EXPECT_EQ(nullptr, ReadCmRec(nullptr));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
}

}  // namespace
