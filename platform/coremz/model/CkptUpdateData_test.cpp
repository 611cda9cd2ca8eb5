// Checkpoint reports: the record through a memory XDR record, the event
// dispatch of processData and bad events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/CkptUpdateData.h"
#include "testing/ContextDump.h"
#include "coremz/model/Step.h"

namespace {

// Records which operation the report called.
class RecordingUpdate : public CkptUpdateData {
  public:
    // Start and end record the call and then run the base operation, so the test can also see the
    // change in the step.
    int processCkptStart(Step *s) override {
        calls.push_back("start");
        return CkptUpdateData::processCkptStart(s);
    }
    int processCkptEnd(Step *s) override {
        calls.push_back("end");
        return CkptUpdateData::processCkptEnd(s);
    }
    int processCkptStartFail(Step *) override {
        calls.push_back("startfail");
        // 5 here and 7 in requestCkpt differ from the base results 0 and 1, which proves that
        // processData returned the override's own value.
        return 5;
    }
    int requestCkpt(Step *) override {
        calls.push_back("request");
        return 7;
    }
    std::vector<std::string> calls;
};

TEST(CkptUpdateDataTest, ReportRoundTripsFieldByField) {
    // Count taken before anything is created; the final check compares with it, so a report that
    // outlives its last rel_ref fails the test.
    int live = Context::live_objects();
    CkptUpdateData *u = new CkptUpdateData();
    u->get_ref("test");
    u->step_id = "sched1.example.12.0";
    u->event = CkptUpdateData::CKPT_END;
    u->start_time = 1700000000;
    u->end_time = 1700000042;
    // A negative value, to show that the sign survives the trip.
    u->return_code = -1;
    u->primary_error = 12;
    u->secondary_error = 13;
    u->secondary_error2 = 14;
    u->reply_flag = 1;
    u->message = "checkpoint tool ended on signal 9";
    u->answer = 1;
    u->action_flag = 2;
    WireRecord w;
    ASSERT_TRUE(encode_element(w, u));
    CkptUpdateData *got = decode_object<CkptUpdateData>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    EXPECT_EQ(field_dump(*got), field_dump(*u));
    EXPECT_STREQ(got->eventName(), "CKPT_END");
    got->rel_ref("test");
    u->rel_ref("test");
    EXPECT_EQ(Context::live_objects(), live);
}

TEST(CkptUpdateDataTest, ProcessDataCallsTheOperationOfTheEvent) {
    const struct {
        int event;
        const char *call;
        int result;
        int in_progress;
    } cases[] = {
        {CkptUpdateData::CKPT_REQUEST, "request", 7, 1},
        {CkptUpdateData::CKPT_START, "start", 1, 1},
        {CkptUpdateData::CKPT_FAILED, "end", 1, 0},
        {CkptUpdateData::CKPT_END, "end", 1, 0},
        {CkptUpdateData::CKPT_START_FAILED, "startfail", 5, 1},
        {9, nullptr, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        // The flag starts opposite to what a start or an end sets, so an operation that did
        // nothing would show. For the request, the failed start and event 9 it stays 1, as no base
        // operation runs.
        Step step;
        // A checkpoint is under way except when one is to start.
        step.ckpt_in_progress = c.event == CkptUpdateData::CKPT_START ? 0 : 1;
        RecordingUpdate u;
        u.event = c.event;
        u.start_time = 1234;
        EXPECT_EQ(u.processData(&step), c.result);
        // A case without a call name expects an empty list: event 9 must reach no operation at
        // all.
        EXPECT_EQ(u.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(step.ckpt_in_progress, c.in_progress);
        if (c.event == CkptUpdateData::CKPT_REQUEST) {
            EXPECT_EQ(u.answer, 7);
        }
        if (c.event == CkptUpdateData::CKPT_START) {
            EXPECT_EQ(step.ckpt_time, 1234);
        }
        // A null step gives 0 for every event, even for those whose override would return 5 or 7.
        EXPECT_EQ(u.processData(nullptr), 0);
    }
    EXPECT_STREQ(CkptUpdateData::eventName(-1), "UNKNOWN");
}

TEST(CkptUpdateDataTest, UnknownEventOnTheWireIsRefused) {
    CkptUpdateData u;
    // One past CKPT_START_FAILED (4), the smallest code above the valid range.
    u.event = 5;
    int live = Context::live_objects();
    WireRecord w;
    // Encoding does not check the event, so the bad record can be built; the refusal comes on
    // decoding.
    ASSERT_TRUE(encode_element(w, &u));
    EXPECT_EQ(decode_object<CkptUpdateData>(w), nullptr);
    // Cuts the record at each multiple of 4 bytes, the XDR unit, short of its full size. No prefix
    // may yield an object, and the count below shows that the failed decodes left none behind.
    for (int n = 0; n < static_cast<int>(w.block.dsize); n += 4)
        EXPECT_EQ(decode_prefix<CkptUpdateData>(w, n), nullptr) << n;
    EXPECT_EQ(Context::live_objects(), live);
}

}  // namespace
