// Emulated execute machines for the reservation benchmarks: one startd
// update (code 20) for each of N machines, each sent from a loopback
// address of its own so that the negotiator takes it as that machine's.
//
//   mz_res_machines <update port> <count> [<first>]
//
// Machine i (from first, default 0) is named node%05d and sends from
// 127.1.(i / 250).(i % 250 + 1); the caller's hosts file (a private one in
// a mount namespace) gives those addresses the names. Each machine reports
// 8 idle CPUs. Exit status 0 when every update was sent, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "coremz/model/MzMachine.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/NegotiatorPeers.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || atoi(argv[1]) < 1 || atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s <update port> <count> [<first>]\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    const int first = argc == 4 ? atoi(argv[3]) : 0;
    if (const char *sock = getenv("MUNGE_SOCKET")) MzIdentity::setSocket(sock);
    int failed = 0;
    for (int i = first; i < first + count; i++) {
        char name[32], source[32];
        std::snprintf(name, sizeof name, "node%05d", i);
        std::snprintf(source, sizeof source, "127.1.%d.%d", i / 250, i % 250 + 1);
        MzMachine *m = new MzMachine(string(name));
        m->get_ref("mz_res_machines");
        m->set_cpus(8);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        datum block{nullptr, 0};
        MzStream out(&block, 0);
        Element::route_encode(out, m);
        out.endofrecord(1);
        // The connection is tried again while the listener comes up; a
        // startd's update is not answered.
        std::unique_ptr<MzStream> s;
        mztest::wait_for([&] { return (s = mztest::open_session(port, source)) != nullptr; },
                         10000);
        int code = 20;
        bool sent = false;
        if (s) {
            s->encode();
            sent = s->route(code) && s->route(block) && s->endofrecord(TRUE);
            if (sent) mztest::end_session(*s);
        }
        free(block.dptr);
        if (!sent) {
            std::fprintf(stderr, "mz_res_machines: the update of %s was not sent\n", name);
            failed++;
        }
        m->rel_ref("mz_res_machines");
    }
    return failed == 0 ? 0 : 1;
}
