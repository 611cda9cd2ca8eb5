#include "coremz/model/MzLimit.h"

const char *MzLimit::resource_name(int res) {
    switch (res) {
        case RES_CPU:
            return "CPU";
        case RES_FILE_SIZE:
            return "FILE";
        case RES_DATA:
            return "DATA";
        case RES_STACK:
            return "STACK";
        case RES_CORE:
            return "CORE";
        case RES_RSS:
            return "RSS";
        case RES_AS:
            return "AS";
        case RES_NPROC:
            return "NPROC";
        case RES_MEMLOCK:
            return "MEMLOCK";
        case RES_LOCKS:
            return "LOCKS";
        case RES_NOFILE:
            return "NOFILE";
        case RES_JOB_CPU:
            return "JOB_CPU";
        case RES_WALL_CLOCK:
            return "WALL_CLOCK";
        case RES_CKPT_TIME:
            return "CKPT_TIME";
        default:
            return "UNKNOWN";
    }
}

string MzLimit::label() const { return string(resource_name(_resource)) + "_LIMIT"; }

string MzLimit::shortLabel() const {
    string out = resource_name(_resource);
    out.toLower();
    return out;
}

int MzLimit::matches(Element *k) {
    int r = 0;
    return k && k->type() == MZ_IntegerElement && k->to_int(r) && r == _resource;
}
