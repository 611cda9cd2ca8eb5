// Makes one advance reservation of the named machines through the core
// library's make call (to this host's schedd) and prints its id.
//
//   mz_make_res <seconds from now> <duration in seconds> <mode> <host>...
//
// The mode is the make request's mode word (1 SHARED, 2 REMOVE_ON_IDLE, 4
// firm and 8 soft binding by default). Exit status: 0 when the reservation
// was made, 1 when it was refused (the code is printed), 2 for a usage
// error.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "coremz/api/MzReservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/string.h"

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <seconds from now> <duration> <mode> <host>...\n", argv[0]);
        return 2;
    }
    MzMakeReservationParms *p = nullptr;
    if (mz_init_reservation_param(340, &p) != 0 || p == nullptr) {
        std::fprintf(stderr, "%s: no request could be made\n", argv[0]);
        return 1;
    }
    p->start_time = static_cast<int64_t>(time(nullptr)) + std::atol(argv[1]);
    p->duration = std::atoi(argv[2]);
    p->mode = std::atoi(argv[3]);
    p->data_type = MzMakeReservationParms::BY_HOSTLIST;
    for (int i = 4; i < argc; i++) p->node_list.insert(string(argv[i]));
    char *id = nullptr;
    MzError *err = nullptr;
    const int rc = mz_make_reservation(340, p, &id, &err);
    if (err != nullptr) {
        string text;
        err->explain(text);
        if (!text.empty()) std::fprintf(stderr, "%s", text.data());
        delete err;
    }
    delete p;
    if (rc != 0) {
        std::fprintf(stderr, "%s: the reservation was not made (code %d)\n", argv[0], rc);
        std::free(id);
        return 1;
    }
    std::printf("%s\n", id != nullptr ? id : "");
    std::free(id);
    return 0;
}
