/*
 * Checks the parts of RemoteCmdOrder that need no central manager: parameters go through encode
 * and decode and are compared field by field, and kinds and outcome words are mapped. Damaged text
 * and kinds outside the helper's set must give null, 0 or FAILED. The last test calls run, but
 * only with arguments that must end in FAILED.
 */
#include "schedd/multicluster/RemoteCmdOrder.h"

#include <gtest/gtest.h>

#include <memory>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/JobControlParms.h"

namespace {

TEST(RemoteCmdOrder, TheHelperGetsTheParametersWhole) {
    MzCancelParms p;
    p.user_name = "ann";
    p.users.insert(string("ann"));
    p.hosts.insert(string("b1.example"));
    p.steps.insert(string("b1.3.0"));
    p.jobs.insert(string("b1.4"));
    p.message = "by request";
    std::string hex = RemoteCmdOrder::encode(p);
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));
    // decode hands over a new object, so the unique_ptr owns it; the cast then shows that CANCEL
    // yields the cancel class and not just some CmdParms.
    std::unique_ptr<CmdParms> back(RemoteCmdOrder::decode(RemoteCmdRequest::CANCEL, hex));
    MzCancelParms *c = dynamic_cast<MzCancelParms *>(back.get());
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("ann", c->user_name.data());
    ASSERT_EQ(1, c->steps.size());
    EXPECT_STREQ("b1.3.0", c->steps[0].data());
    EXPECT_STREQ("b1.4", c->jobs[0].data());
    EXPECT_STREQ("b1.example", c->hosts[0].data());
    EXPECT_STREQ("by request", c->message.data());
}

TEST(RemoteCmdOrder, BadTextOrAKindTheHelperDoesNotSendIsRefused) {
    MzPrioParms p;
    p.value = 50;
    p.steps.insert(string("b1.3.0"));
    std::string hex = RemoteCmdOrder::encode(p);
    // The cases start from one valid encoding and spoil either the text or the kind, so a null
    // result can be traced to that change.
    struct Case {
        int kind;
        std::string text;
    } cases[] = {
        {RemoteCmdRequest::PRIO, ""},
        {RemoteCmdRequest::PRIO, hex.substr(0, hex.size() - 1)},  // odd length
        {RemoteCmdRequest::PRIO, hex.substr(0, hex.size() / 2)},  // cut short
        {RemoteCmdRequest::PRIO, "zz" + hex.substr(2)},           // not hexadecimal
        {RemoteCmdRequest::QUERY, hex},                           // not a helper's kind
        {7, hex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        std::unique_ptr<CmdParms> back(RemoteCmdOrder::decode(c.kind, c.text));
        EXPECT_EQ(nullptr, back.get());
    }
    // The counterpart of the loop: the unspoiled text with its own kind still decodes, so the
    // refusals above do not come from the encoding itself.
    std::unique_ptr<CmdParms> good(RemoteCmdOrder::decode(RemoteCmdRequest::PRIO, hex));
    ASSERT_NE(nullptr, good.get());
    EXPECT_EQ(50, static_cast<MzPrioParms *>(good.get())->value);
}

TEST(RemoteCmdOrder, KindsCodesAndWords) {
    EXPECT_EQ(MZ_CMD_REMOVE, RemoteCmdOrder::codeOf(RemoteCmdRequest::CANCEL));
    EXPECT_EQ(MZ_CMD_HOLD, RemoteCmdOrder::codeOf(RemoteCmdRequest::HOLD));
    EXPECT_EQ(MZ_CMD_PRIO, RemoteCmdOrder::codeOf(RemoteCmdRequest::PRIO));
    EXPECT_EQ(MZ_CMD_MODIFY_JOB, RemoteCmdOrder::codeOf(RemoteCmdRequest::MODIFY));
    EXPECT_EQ(MZ_CMD_CKPT_ORDER, RemoteCmdOrder::codeOf(RemoteCmdRequest::CKPT));
    EXPECT_EQ(0, RemoteCmdOrder::codeOf(RemoteCmdRequest::QUERY));
    // FAILED is left out because fromWord returns it for unknown words too, so a round trip would
    // not tell the two apart.
    for (RemoteCmdOrder::Outcome o :
         {RemoteCmdOrder::TAKEN, RemoteCmdOrder::REFUSED, RemoteCmdOrder::NOT_SENT})
        EXPECT_EQ(o, RemoteCmdOrder::fromWord(RemoteCmdOrder::word(o)));
    EXPECT_EQ(RemoteCmdOrder::FAILED, RemoteCmdOrder::fromWord("Taken"));
    EXPECT_EQ(RemoteCmdOrder::FAILED, RemoteCmdOrder::fromWord(""));
}

TEST(RemoteCmdOrder, NoUserOrAKindTheHelperDoesNotSendIsNotRun) {
    MzHoldParms p;
    p.steps.insert(string("b1.3.0"));
    // The user is empty here while the kind is valid; the second call names a user but passes a
    // kind that codeOf maps to 0.
    EXPECT_EQ(RemoteCmdOrder::FAILED,
              RemoteCmdOrder::run("/nonexistent", "", RemoteCmdRequest::HOLD, p, 5));
    EXPECT_EQ(RemoteCmdOrder::FAILED,
              RemoteCmdOrder::run("/nonexistent", "nobody", RemoteCmdRequest::QUERY, p, 5));
}

}  // namespace
