/*
 * Checks the rendered protocol page against the checked-in document and against the command table.
 * The helpers pick the table rows out of the Markdown, and the tests pair row i with declaration
 * i, so page order and table order must agree.
 */
#include "coremz/net/ProtocolPage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"

namespace {

// Only lines starting with a pipe and a blank are kept, which leaves out a rule line such as
// "|---"; the heading row is dropped by its first cell.
std::vector<std::string> table_rows(const std::string &page) {
    std::vector<std::string> rows;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("| ", 0) == 0 && line.rfind("| Code ", 0) != 0) rows.push_back(line);
    return rows;
}

// Cell separators of a row: pipes not escaped by a backslash.
int separators(const std::string &row) {
    // The row "| a \| b |" counts 2, as the escaped pipe belongs to the cell's text.
    int n = 0;
    for (size_t i = 0; i < row.size(); i++)
        if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) n++;
    return n;
}

TEST(ProtocolPage, CheckedInPageIsCurrent) {
    std::ifstream in(MIROZ_SOURCE_DIR "/docs/protocol.md", std::ios::binary);
    ASSERT_TRUE(in) << "docs/protocol.md is missing";
    std::stringstream text;
    text << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both pages in full.
    EXPECT_TRUE(text.str() == protocol_page())
        << "docs/protocol.md differs from the command declarations; rebuild it with "
           "`cmake --build build --target protocol_page` and commit it";
}

TEST(ProtocolPage, OneWellFormedRowPerCodeInOrder) {
    std::vector<std::string> rows = table_rows(protocol_page());
    // This has to be an assertion that stops the test, since the loop indexes rows by table
    // position.
    ASSERT_EQ(size_t(command_table_size()), rows.size());
    for (int i = 0; i < command_table_size(); i++) {
        const MzCommandDecl &d = command_decl_at(i);
        const std::string &row = rows[size_t(i)];
        EXPECT_EQ(0u, row.find("| " + std::to_string(d.code) + " | `" + d.enumerator + "` | "))
            << row;
        // Seven cells, whatever the texts hold.
        EXPECT_EQ(8, separators(row)) << row;
    }
}

TEST(ProtocolPage, RowsTellDirectionAndSenders) {
    std::vector<std::string> rows = table_rows(protocol_page());
    // A code that is not in the table gives an empty row, in which no text is found, so the
    // expectations below fail.
    auto row_of = [&](int code) {
        for (int i = 0; i < command_table_size(); i++)
            if (command_decl_at(i).code == code) return rows[size_t(i)];
        return std::string();
    };
    const std::string job_new = row_of(MZ_CMD_JOB_NEW);
    EXPECT_NE(std::string::npos, job_new.find("schedd → negotiator")) << job_new;
    EXPECT_NE(std::string::npos, job_new.find("negotiator: a daemon of the cluster")) << job_new;
    const std::string ckpt = row_of(MZ_CMD_CKPT_ORDER);
    EXPECT_NE(std::string::npos,
              ckpt.find("commands, schedd, startd → schedd, starter, master, startd"))
        << ckpt;
    EXPECT_NE(std::string::npos, ckpt.find("master: root on this machine")) << ckpt;
}

}  // namespace
