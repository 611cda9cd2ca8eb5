/*
 * Checks the schedd's command table from three sides: the number and names of the registered
 * codes, the sender class of chosen codes, and full agreement with the core's declarations. The
 * first two use fixed numbers, so they catch a change in the core's table itself; the last derives
 * its expectations from that table and catches a mapping that drifts from it.
 */
#include "schedd/commands/ScheddCommands.h"

#include <gtest/gtest.h>

#include <set>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "testing/DeclaredCommands.h"

namespace {

// The count of 68 is fixed on purpose: a command added to or taken from the schedd's column must
// be changed here too.
TEST(ScheddCommands, EveryCodeIsEnteredUnderTheNameTheSystemKnowsForTheSchedd) {
    CommandTable t(MZ_SCHEDD_TABLE);
    EXPECT_EQ(68, registerScheddCommands(&t));
    std::set<int> codes;
    for (const ScheddCommand *c = scheddCommands(); c->code >= 0; c++) {
        codes.insert(c->code);
        ASSERT_NE(nullptr, t.lookup(c->code)) << c->code;
        // A code without a registered name must show up in the table as "(none)".
        const char *known = registered_name(c->code, MZ_SCHEDD_TABLE);
        EXPECT_STREQ(known ? known : "(none)", t.name(c->code)) << c->code;
    }
    // The set drops duplicates, so a code listed twice would make it smaller than 68.
    EXPECT_EQ(68u, codes.size());
    // Codes the schedd does not serve stay empty.
    for (int code : {0, 1, 7, 22, 24, 19}) EXPECT_EQ(nullptr, t.lookup(code)) << code;
}

TEST(ScheddCommands, OrdersAndStateChangesAreNotOpenToEveryone) {
    // Central-manager orders, daemon reports and administrator commands;
    // submission and queries stay open.
    struct Case {
        int code;
        ScheddSender sender;
    } cases[] = {
        {3, SCHEDD_FROM_CM},      {25, SCHEDD_FROM_CM},      {110, SCHEDD_FROM_CM},
        {133, SCHEDD_FROM_CM},    {45, SCHEDD_FROM_ADMIN},   {46, SCHEDD_FROM_ADMIN},
        {47, SCHEDD_FROM_ADMIN},  {71, SCHEDD_FROM_ADMIN},   {156, SCHEDD_FROM_ADMIN},
        {63, SCHEDD_FROM_DAEMON}, {65, SCHEDD_FROM_CM},      {67, SCHEDD_FROM_DAEMON},
        {81, SCHEDD_FROM_DAEMON}, {109, SCHEDD_FROM_DAEMON}, {118, SCHEDD_FROM_CM},
        {108, SCHEDD_FROM_CM},    {152, SCHEDD_FROM_DAEMON}, {181, SCHEDD_FROM_DAEMON},
        {89, SCHEDD_FROM_USER},   {123, SCHEDD_FROM_USER},   {30, SCHEDD_FROM_ANY},
        {31, SCHEDD_FROM_ANY},    {34, SCHEDD_FROM_ANY},     {155, SCHEDD_FROM_CM},
        {4, SCHEDD_FROM_CM},      {5, SCHEDD_FROM_CM},       {35, SCHEDD_FROM_CM},
        {36, SCHEDD_FROM_DAEMON},
    };
    for (const Case &c : cases) EXPECT_EQ(int(c.sender), scheddSenderOf(c.code)) << c.code;
    // Code 24 is not served, so the answer is the -1 for an absent code and not a sender class.
    EXPECT_EQ(-1, scheddSenderOf(24));
}

}  // namespace

namespace {

// The schedd's table and the senders its filters let through are the ones
// the core's command table declares for it.
TEST(ScheddCommands, ServesExactlyTheCodesDeclaredForTheSchedd) {
    CommandTable t(MZ_SCHEDD_TABLE);
    registerScheddCommands(&t);
    mztest::expect_serves_declared_codes(t, MZ_TO_SCHEDD);
    // Written out separately from the mapping under test, so that an error there is not repeated
    // here.
    const struct {
        MzSender declared;
        ScheddSender filter;
    } kinds[] = {{MZ_SENDER_CENTRAL_MANAGER, SCHEDD_FROM_CM},
                 {MZ_SENDER_DAEMON, SCHEDD_FROM_DAEMON},
                 {MZ_SENDER_DAEMON_OR_ADMIN, SCHEDD_FROM_ADMIN},
                 {MZ_SENDER_USER, SCHEDD_FROM_USER},
                 {MZ_SENDER_ANYONE, SCHEDD_FROM_ANY}};
    for (int i = 0; i < command_table_size(); i++) {
        const MzCommandDecl &d = command_decl_at(i);
        if (d.accepted_from[MZ_TO_SCHEDD] == MZ_SENDER_NONE) continue;
        // Stays -1 for a declared sender that kinds does not list. As -1 is also the answer for a
        // code missing from the table, a served code of such a kind makes the comparison fail.
        int expected = -1;
        for (const auto &k : kinds)
            if (k.declared == d.accepted_from[MZ_TO_SCHEDD]) expected = k.filter;
        EXPECT_EQ(expected, scheddSenderOf(d.code)) << d.code;
    }
}

}  // namespace
