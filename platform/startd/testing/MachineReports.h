// Test collector of the startd's reports (on a FakePeer at the central
// manager's update port): each StartdInfo (20) machine record is decoded
// and handed to report; SendAllAdapters (120) and PowerStatus (189) are
// answered as the negotiator answers them; anything else is read past.
#ifndef STARTD_TESTING_MACHINEREPORTS_H
#define STARTD_TESTING_MACHINEREPORTS_H

#include <cstdlib>
#include <functional>

#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace startdtest {

inline bool collectMachineReports(MzStream &s, const std::function<void(MzMachine &)> &report) {
    for (;;) {
        s.decode();
        int code = 0;
        if (!s.skiprecord() || !s.route(code) || code == 0) return true;
        datum d{nullptr, 0};
        int mode = 0;
        if (code == MZ_CMD_STARTD_INFO) {
            if (!s.route(d)) return true;
            MzStream in(&d, 1);
            MzMachine *m = new MzMachine();
            m->get_ref("collectMachineReports");
            Element *target = m;
            if (Element::route_decode(in, target)) report(*m);
            m->rel_ref("collectMachineReports");
            free(d.dptr);
        } else if (code == MZ_CMD_SEND_ALL_ADAPTERS || code == MZ_CMD_POWER_STATUS) {
            if (code == MZ_CMD_SEND_ALL_ADAPTERS ? !s.route(d) : !s.route(mode)) return true;
            free(d.dptr);
            s.encode();
            bool ok = true;
            if (code == MZ_CMD_SEND_ALL_ADAPTERS) {
                for (int item : {17038, 17080}) {
                    Element *e = Element::allocate_int(0);
                    ok = ok && s.route(item) && Element::route_encode(s, e);
                    Element::discard(e);
                }
                int end = 4001;
                ok = ok && s.route(end);
            } else {
                int one = 1;
                ok = s.route(one);
            }
            if (!ok || !s.endofrecord(1)) return true;
        }
    }
}

}  // namespace startdtest

#endif
