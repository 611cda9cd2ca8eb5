// Serving one fuzz input as a daemon serves a connection: the input is the
// connection's bytes after its credential (record marks repaired as
// FuzzRecords does), whose first record begins with a command code. A code
// the table does not serve is taken as one it does (the code modulo the
// number of served codes), so that every input reaches a handler's reading
// of its request. The command runs through its driver, as the listener runs
// it; its answers go into the same memory block.
#ifndef FUZZ_FUZZREQUEST_H
#define FUZZ_FUZZREQUEST_H

#include <pthread.h>
#include <signal.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "coremz/runtime/Thread.h"
#include "coremz/model/Machine.h"
#include "coremz/net/CommandTable.h"

// libFuzzer notices a slow input by SIGALRM, on the thread that runs the
// inputs. The daemons' signal thread takes the handled signals over (and
// ends the process on one nobody registered): it is started here, hands
// SIGALRM on to this thread, which keeps the fuzzer's handler. Call it from
// the thread that runs the inputs.
inline void fuzz_keep_alarm_for_fuzzer() {
    static struct sigaction fuzzer_alarm;
    static pthread_t fuzz_thread;
    sigaction(SIGALRM, nullptr, &fuzzer_alarm);
    fuzz_thread = pthread_self();
    Thread::initialize();
    Thread::register_signal_handler(SIGALRM, [](int) { pthread_kill(fuzz_thread, SIGALRM); });
    sigaction(SIGALRM, &fuzzer_alarm, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

// The codes a table serves, ascending.
inline std::vector<int> fuzz_served_codes(const CommandTable &table) {
    std::vector<int> codes;
    for (int code = 1; code < table.size(); code++)
        if (table.lookup(code)) codes.push_back(code);
    return codes;
}

// Runs the transaction the input begins with. The stream's identity is a
// daemon's of this cluster (the daemons' user, administrator), so that the
// senders' checks let the request through to its handler.
inline void fuzz_serve(const uint8_t *data, size_t size, const CommandTable &table,
                       const std::vector<int> &codes, Machine *peer, void *arg, int uid, int gid) {
    if (codes.empty()) return;
    FuzzRecords records(data, size);
    MzStream stream(&records.block, 1);
    stream.setIdentity("miroz", uid, gid, true);
    stream.setPeerMachine(peer);
    stream.decode();
    int code = 0;
    if (!stream.skiprecord() || !stream.route(code)) return;
    const CommandTableEntry *entry = table.lookup(code);
    if (entry == nullptr) {
        code = codes[unsigned(code) % codes.size()];
        entry = table.lookup(code);
    }
    stream.setRouteFlag(uint32_t(code) & 0xffffffu);
    entry->driver(stream, peer, arg);
}

#endif
