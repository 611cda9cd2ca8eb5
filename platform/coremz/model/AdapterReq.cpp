#include "coremz/model/AdapterReq.h"

const char *AdapterReq::sharingName(int sharing) {
    switch (sharing) {
        case SHARED:
            return "SHARED";
        case STEP_SHARED:
            return "STEP_SHARED";
        case NOT_SHARED:
            return "NOT_SHARED";
        default:
            return "UNKNOWN";
    }
}

const char *AdapterReq::subsystemName(int subsystem) {
    switch (subsystem) {
        case IP:
            return "IP";
        case US:
            return "US";
        default:
            return "UNKNOWN";
    }
}

const char *AdapterReq::commLevelName(int level) {
    switch (level) {
        case LOW:
            return "LOW";
        case AVERAGE:
            return "AVERAGE";
        case HIGH:
            return "HIGH";
        default:
            return "UNKNOWN";
    }
}
