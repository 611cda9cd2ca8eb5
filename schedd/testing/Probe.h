// A request of one code with no payload that keeps the int the schedd
// answers (a daemon test's look at whether the schedd serves, and how).
#ifndef SCHEDD_TESTING_PROBE_H
#define SCHEDD_TESTING_PROBE_H

#include <atomic>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"

namespace mztest {

class Probe : public OutboundTransAction {
  public:
    Probe(int code, std::atomic<int> *answer)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer) {}
    void do_command() override {
        _result = _stream->endofrecord(1);
        if (!_result) return;
        _stream->decode();
        int v = 0;
        if (_stream->skiprecord() && _stream->route(v)) _answer->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    std::atomic<int> *_answer;
};

}  // namespace mztest

#endif
