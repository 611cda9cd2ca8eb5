/*
 * Checks the keyword table and the reader through their public functions, using temporary files as
 * input streams. The keyword tests pin kind numbers and the form of the names; the reader tests
 * cover comment detection, statement order and trimming, NQS options and the rejection of non-text
 * bytes. Each stream is closed by the test that opened it, and each list obtained is released with
 * free_statement_list.
 */
#include "coremz/jcf/JcfKeywords.h"
#include "coremz/jcf/JcfReader.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Takes a length so that the content may hold NUL bytes. The rewind puts the stream at the start
// and is also required by C between writing and reading the same stream. The temporary file
// vanishes when it is closed.
FILE *memFile(const char *text, size_t len) {
    FILE *fp = tmpfile();
    fwrite(text, 1, len, fp);
    rewind(fp);
    return fp;
}
// Measures with strlen, so text passed this way ends at its first NUL.
FILE *memFile(const char *text) { return memFile(text, strlen(text)); }

// Puts "|" after each string, so an empty value stays visible: a queue statement shows as
// "queue||". A null list gives an empty result instead of a crash.
std::string joined(char **list) {
    std::string s;
    for (char **p = list; p && *p; ++p) s += std::string(*p) + "|";
    return s;
}

}  // namespace

// The kinds that the job builder's handling relies on.
TEST(JcfKeywords, FixedKindsAndCaseInsensitiveLookup) {
    // Most kinds are written as plain numbers, so renumbering the enum makes the test fail; rows
    // that use an enum name check the lookup alone. Spellings such as "Cpu_Limit" and "ExEcUtAbLe"
    // exercise the case-insensitive match, and the last two rows expect 202 for an unknown and an
    // empty keyword.
    struct Case {
        const char *keyword;
        int kind;
    } cases[] = {
        {"executable", 0},
        {"arguments", 1},
        {"input", 2},
        {"output", 3},
        {"error", 4},
        {"initialdir", 5},
        {"notify_user", 7},
        {"notification", 8},
        {"checkpoint", 9},
        {"environment", 10},
        {"job_name", 11},
        {"shell", 12},
        {"startdate", 13},
        {"user_priority", 15},
        {"class", 16},
        {"requirements", 17},
        {"preferences", 18},
        {"queue", 19},
        {"restart", 29},
        {"image_size", 30},
        {"Cpu_Limit", 31},
        {"Data_Limit", 32},
        {"Core_Limit", 33},
        {"File_Limit", 34},
        {"Stack_Limit", 35},
        {"Rss_Limit", 36},
        {"hold", 37},
        {"account_no", 39},
        {"comment", 40},
        {"job_type", 43},
        {"step_name", 44},
        {"dependency", 45},
        {"job_cpu_limit", 50},
        {"group", 51},
        {"number", 52},
        {"wall_clock_limit", 53},
        {"network.VOLI", 54},
        {"network.MPI", 55},
        {"node", 56},
        {"node_usage", 57},
        {"tasks_per_node", 58},
        {"total_tasks", 60},
        {"blocking", 63},
        {"task_geometry", 64},
        {"resources", 65},
        {"restart_from_ckpt", 66},
        {"ckpt_dir", 67},
        {"ckpt_file", 68},
        {"restart_on_same_nodes", 69},
        {"ckpt_time_limit", 70},
        {"network.MPI_VOLI", 71},
        {"large_page", 72},
        {"bulkxfer", 76},
        {"env_copy", 78},
        {"cluster_list", 79},
        {"cluster_input_file", 80},
        {"cluster_output_file", 81},
        {"rset", 82},
        {"mcm_affinity_options", 83},
        {"ckpt_execute_dir", 84},
        {"zb_size", 85},
        {"zb_shape", 86},
        {"zb_connection", 87},
        {"zb_rotate", 88},
        {"zb_partition", 90},
        {"coschedule", 91},
        {"zb_requirements", 92},
        {"smt", 93},
        {"As_Limit", 97},
        {"Nproc_Limit", 98},
        {"Memlock_Limit", 99},
        {"Locks_Limit", 100},
        {"Nofile_Limit", 101},
        {"MZ_RES_ID", JCF_RESERVATION_ID},
        {"QUEUE", 19},
        {"ExEcUtAbLe", 0},
        {"consumableCpus", JCF_CONSUMABLE_CPUS},
        {"wclimit_add", JCF_WCLIMIT_ADD},
        {"nosuch", TRESSIK_KEYTAB_SIZE + 100},
        {"", TRESSIK_KEYTAB_SIZE + 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ(jcf_keyword_kind(c.keyword), c.kind);
    }
    EXPECT_EQ(nqs_keyword_kind("-q"), JCF_CLASS);
    // "-lT" and "-lt" are different options, so this would yield JCF_CPU_LIMIT if the match
    // ignored case.
    EXPECT_EQ(nqs_keyword_kind("-lT"), JCF_JOB_CPU_LIMIT);
    EXPECT_EQ(nqs_keyword_kind("-LT"), JCF_UNKNOWN_KIND);  // NQS names match exactly
    EXPECT_EQ(nqs_keyword_kind(""), JCF_UNKNOWN_KIND);
}

TEST(JcfKeywords, TableNamesAreLowerCaseAndUnique) {
    std::set<std::string> names;
    for (const struct keytab &k : keytab) {
        ASSERT_NE(k.jcf_name, nullptr);
        for (const char *p = k.jcf_name; *p; ++p)
            EXPECT_FALSE(isupper(static_cast<unsigned char>(*p))) << k.jcf_name;
        // insert reports false in second for a name already present. A lookup returns the first
        // match, so a second entry with the same name could never be found by keyword. As the
        // names are also lower case, they are unique whatever the case.
        EXPECT_TRUE(names.insert(k.jcf_name).second) << k.jcf_name;
        // An entry with the kind 202 could not be told from a failed lookup.
        EXPECT_LT(k.kind, JCF_UNKNOWN_KIND);
    }
    // Nothing in the table names the submitting user.
    for (const char *who : {"user", "uid", "owner", "gid", "submitting_user"})
        EXPECT_EQ(jcf_find_keyword(who), nullptr) << who;
}

TEST(JcfReader, CommentLines) {
    // In "## @ x = 1" a second "#" stands where the "@" would have to be, so it is a comment.
    // "echo # not first" is not, because its first non-blank character is not "#". The empty line
    // is no comment either.
    struct Case {
        const char *line;
        int comment;
    } cases[] = {
        {"# a comment", 1},
        {"#!/bin/ksh", 1},
        {"   # indented", 1},
        {"#", 1},
        {"## @ x = 1", 1},
        {"# @ class = a", 0},
        {"#@class=a", 0},
        {"  #   @ queue", 0},
        {"#@$-q batch", 0},
        {"echo # not first", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ckcommentln(c.line), c.comment);
    }
}

TEST(JcfReader, StatementsInFileOrderWithTrimmedValues) {
    // The sample mixes the accepted forms: no blanks around "#@", a "\r\n" line end, a value with
    // further "=" signs and quotes, a repeated keyword, and two queue statements, one with
    // trailing blanks.
    const char *text =
        "#!/bin/ksh\n"
        "# @ job_name = j1\n"
        "#@Executable=/bin/x\r\n"
        "# comment\n"
        "# @ arguments =  a = b, (c) {d} \"e\" && $(f)  \n"
        "# @ coschedule = yes \n"
        "# @ cluster_input_file = /a,/b\n"
        "# @ cluster_input_file = /c,/d\n"
        "# @ queue\n"
        "# @ queue   \n"
        "echo done\n";
    FILE *fp = memFile(text);
    EXPECT_EQ(type_of_input_file(fp), JCF_FILE_JCF);
    // The position matters to the next call, which reads from where the stream stands; left at the
    // end, it would find no statements.
    EXPECT_EQ(ftell(fp), 0);  // put back
    char **list = read_tressik_file(fp, JCF_FILE_JCF, 0);
    fclose(fp);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(joined(list),
              "job_name|j1|Executable|/bin/x|arguments|a = b, (c) {d} \"e\" && $(f)|coschedule|yes|"
              "cluster_input_file|/a,/b|cluster_input_file|/c,/d|queue||queue||");
    free_statement_list(list);

    JcfSource src;
    JcfError err;
    fp = memFile(text);
    ASSERT_TRUE(JcfReader::load(fp, "x.cmd", src, err));
    fclose(fp);
    std::vector<JcfStatement> st;
    JcfReader::statements(src, st);
    // Eight of the eleven lines are statements; the "#!" line, the plain comment and the echo are
    // not.
    ASSERT_EQ(st.size(), 8u);
    EXPECT_EQ(st[0].line, 2);
    EXPECT_EQ(st[1].line, 3);
    EXPECT_EQ(st[2].line, 5);
    EXPECT_TRUE(st[2].hasEquals);
    // Index 6 is the first queue statement. The flag separates a keyword without "=" from one with
    // an empty value after it.
    EXPECT_FALSE(st[6].hasEquals);
    EXPECT_EQ(st[7].line, 10);
}

TEST(JcfReader, NqsScripts) {
    const char *text = "#!/bin/sh\n#@$-q batch\n#@$-r  my job \n#@$-eo\n#@$\necho hi\n";
    FILE *fp = memFile(text);
    EXPECT_EQ(type_of_input_file(fp), JCF_FILE_NQS);
    char **list = read_nqs_file(fp, 0);
    fclose(fp);
    // Three options come out of four "#@$" lines, since the bare one carries none. "my job" keeps
    // its inner blank and loses the outer ones, and "-eo" gets an empty value.
    EXPECT_EQ(joined(list), "-q|batch|-r|my job|-eo||");
    free_statement_list(list);

    // One statement makes it a job command file.
    fp = memFile("#@$-q batch\n# @ queue\n");
    EXPECT_EQ(type_of_input_file(fp), JCF_FILE_JCF);
    fclose(fp);
}

TEST(JcfReader, NonTextAndEmptyFiles) {
    const char nul[] = "# @ class = a\n# @ queue\nab\0cd\n";
    // sizeof counts the terminator that the compiler adds to the literal, so one is taken off;
    // strlen would have stopped at "ab", before the byte under test.
    FILE *fp = memFile(nul, sizeof nul - 1);
    EXPECT_EQ(type_of_input_file(fp), -1);
    // The type check before it puts the stream back even when it answers -1, so this call reads
    // the whole content again. It restores nothing itself, hence the rewind that follows.
    EXPECT_EQ(read_tressik_file(fp, 1, 0), nullptr);
    rewind(fp);
    JcfSource src;
    JcfError err;
    EXPECT_FALSE(JcfReader::load(fp, "n.cmd", src, err));
    // The two statements before the NUL are well formed, yet the whole file is refused, and the
    // error points to the third line where the byte stands.
    EXPECT_EQ(err.line, 3);
    EXPECT_NE(err.message.find("NUL"), -1);
    fclose(fp);

    const char ctl[] = "echo \x01\n";
    fp = memFile(ctl);
    EXPECT_FALSE(JcfReader::load(fp, "c.cmd", src, err));
    EXPECT_EQ(err.line, 1);
    fclose(fp);

    // Tabs, escapes and text beyond ASCII are text.
    fp = memFile("# @ comment = caf\xc3\xa9\t\x1b[1m\n# @ queue\n");
    char **list = read_tressik_file(fp, 1, 0);
    fclose(fp);
    ASSERT_NE(list, nullptr);
    // Index 1 is the value of the first pair. The two bytes of the accented letter lie above 0x7f
    // and, like the tab and the escape inside the value, pass through unchanged.
    EXPECT_STREQ(list[1], "caf\xc3\xa9\t\x1b[1m");
    free_statement_list(list);

    fp = memFile("");
    // An empty file is readable but holds no statement, and the result is null just as it is for a
    // failed read.
    EXPECT_EQ(read_tressik_file(fp, 1, 0), nullptr);
    fclose(fp);
}
