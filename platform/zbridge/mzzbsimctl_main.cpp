// mzzbsimctl: changes a running simulator's machine.
//
//   mzzbsimctl DIR fail FUNCTION N [after K] [rc R]
//                                   the next N calls of FUNCTION fail
//                                   (after K that succeed) with R (-1)
//   mzzbsimctl DIR duplicate N      rm_add_partition answers -6 N times
//   mzzbsimctl DIR add LINE...      adds a description object (a switch,
//                                   a wire, a job, ...)
//   mzzbsimctl DIR wire ID STATE    sets a wire's state
//   mzzbsimctl DIR switch ID STATE  sets a switch's state
//   mzzbsimctl DIR bp ID STATE [item2010 V] [sdb V]
//   mzzbsimctl DIR dump             every partition with its state,
//                                   description, owner, users, boot
//                                   options and components
//   mzzbsimctl DIR describe         the whole machine as a description
//   mzzbsimctl DIR stop
#include <cstdio>
#include <string>

#include "ZbSimProtocol.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: mzzbsimctl DIR fail|duplicate|add|wire|switch|bp|dump|describe|stop ...\n");
        return 2;
    }
    std::string request = "ctl";
    std::string what = argv[2];
    if (what == "duplicate") {
        if (argc != 4) return 2;
        request += std::string(" fail rm_add_partition ") + argv[3] + " rc -6";
    } else {
        for (int i = 2; i < argc; i++) request += std::string(" ") + argv[i];
    }
    std::string payload;
    int rc = zbsim::call(zbsim::socket_path(argv[1]), request, payload);
    std::fputs(payload.c_str(), stdout);
    if (rc != 0) {
        std::fprintf(stderr, "mzzbsimctl: %s failed (rc=%d)\n", what.c_str(), rc);
        return 1;
    }
    return 0;
}
