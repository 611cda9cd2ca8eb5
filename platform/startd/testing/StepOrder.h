// Test client of the startd's direct orders: code, step id, dispatch time,
// end of record; one int answer. Shared by the startd's daemon tests.
#ifndef STARTD_TESTING_STEPORDER_H
#define STARTD_TESTING_STEPORDER_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace startdtest {

// An order answered with one int (INT_MIN until it comes); done is set once
// the order leaves its queue. Subclasses send the request and call
// read_answer().
class AnsweredOrderOut : public OutboundTransAction {
  public:
    AnsweredOrderOut(int code, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer), _done(done) {}
    // A few resends while the daemon's listeners come up.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  protected:
    void read_answer() {
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->encode();
    }

  private:
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// The direct form: code, step id, dispatch time, end of record.
class StepOrderOut : public AnsweredOrderOut {
  public:
    StepOrderOut(int code, const std::string &id, int64_t when, std::atomic<int> *answer,
                 std::atomic<int> *done)
        : AnsweredOrderOut(code, answer, done), _id(id.c_str()), _when(when) {}
    void do_command() override {
        _result = _stream->route(_id) && _stream->route(_when) && _stream->endofrecord(TRUE);
        if (_result) read_answer();
    }

  private:
    string _id;
    int64_t _when;
};

// Sends one order to the startd on 127.0.0.1:port and gives its answer
// (INT_MIN when none came within 5 s).
inline int step_order(int port, int code, const std::string &id, int64_t when) {
    std::atomic<int> answer{INT_MIN}, done{0};
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new StepOrderOut(code, id, when, &answer, &done), nullptr);
    mztest::wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    return answer.load();
}

}  // namespace startdtest

#endif
