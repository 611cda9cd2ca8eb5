#include "coremz/wire/CtlParms.h"

#include <strings.h>

#include "coremz/wire/MzStream.h"

int CtlParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(operation) && s.route(user_id) && classes.route(s) &&
           machines.route(s) && s.route(event);
}

int CtlParms::setCtlParms(int argc, char **argv, int first) {
    if (first >= argc || argv[first] == nullptr) return BAD_KEYWORD;
    auto is = [](const char *w, const char *k) { return w != nullptr && strcasecmp(w, k) == 0; };
    const char *k = argv[first];
    int rest = argc - first - 1;
    const char *second = rest > 0 ? argv[first + 1] : nullptr;
    classes.clear();
    machines.clear();
    event = "";
    // Keywords that take no words after them.
    struct Plain {
        const char *word;
        int op;
    } plain[] = {{"stop", STOP},        {"recycle", RECYCLE}, {"reconfig", RECONFIG},
                 {"flush", FLUSH},      {"suspend", SUSPEND}, {"version", VERSION},
                 {"dumplogs", DUMPLOGS}};
    for (const Plain &p : plain)
        if (is(k, p.word)) {
            if (rest != 0) return BAD_KEYWORD;
            operation = p.op;
            return OK;
        }
    if (is(k, "start")) {
        if (rest == 0) {
            operation = START;
            return OK;
        }
        if (rest == 1 && is(second, "drained")) {
            operation = START_DRAINED;
            return OK;
        }
        return BAD_KEYWORD;
    }
    if (is(k, "drain") || is(k, "resume")) {
        bool drain = is(k, "drain");
        if (rest == 0) {
            operation = drain ? DRAIN : RESUME;
            return OK;
        }
        if (is(second, "schedd") && rest == 1) {
            operation = drain ? DRAIN_SCHEDD : RESUME_SCHEDD;
            return OK;
        }
        if (!is(second, "startd")) return BAD_KEYWORD;
        if (rest == 1) {
            operation = drain ? DRAIN_STARTD : RESUME_STARTD;
            return OK;
        }
        for (int i = first + 2; i < argc; i++)
            classes.insert(is(argv[i], "allclasses") ? string("allclasses") : string(argv[i]));
        operation = drain ? DRAIN_CLASS : RESUME_CLASS;
        return OK;
    }
    if (is(k, "purge")) {
        if (rest == 0) return NO_MACHINE_LIST;
        for (int i = first + 1; i < argc; i++) machines.insert(string(argv[i]));
        operation = PURGE;
        return OK;
    }
    if (is(k, "capture")) {
        if (rest == 0) return NO_EVENT;
        if (rest != 1) return BAD_KEYWORD;
        event = second;
        operation = CAPTURE;
        return OK;
    }
    return BAD_KEYWORD;
}
