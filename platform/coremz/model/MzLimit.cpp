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

void MzLimit::setLabels() {
    _label = string(resource_name(_resource)) + "_LIMIT";
    _short_label = resource_name(_resource);
    _short_label.toLower();
}

int MzLimit::matches(Element *k) {
    int r = 0;
    return k && k->type() == MZ_IntegerElement && k->to_int(r) && r == _resource;
}

// A received limit keeps its own resource: the labels follow it.
int MzLimit::verify_content() {
    setLabels();
    return 1;
}
