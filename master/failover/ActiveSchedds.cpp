#include "master/failover/ActiveSchedds.h"

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/MzType.h"
#include "master/settings/MasterContext.h"

void ActiveScheddList::set(const std::vector<Entry> &list) {
    if (list.empty()) return;
    std::lock_guard<std::mutex> l(_m);
    _list = list;
}

std::vector<std::string> ActiveScheddList::all() const {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::string> out;
    for (const Entry &e : _list) out.push_back(e.host);
    return out;
}

int ActiveScheddList::cursor() const {
    std::lock_guard<std::mutex> l(_m);
    return _cursor;
}

std::vector<std::string> ActiveScheddList::publicRotation() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::string> out;
    int n = int(_list.size());
    if (++_cursor >= n) _cursor = 0;
    int found = -1;
    for (int k = 0; k < n && found < 0; k++) {
        int i = (_cursor + k) % n;
        if (_list[size_t(i)].isPublic) found = i;
    }
    if (found < 0) {
        _cursor = -1;
        return out;
    }
    _cursor = found;
    for (int k = 0; k < n; k++) {
        const Entry &e = _list[size_t((found + k) % n)];
        if (e.isPublic) out.push_back(e.host);
    }
    return out;
}

bool isPublicSchedd(const char *host) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || !host || !*host) return false;
    RefHolder<ConfigStanza> s =
        RefHolder<ConfigStanza>::adopt(c->get_stanza(host, STANZA_MACHINE), __PRETTY_FUNCTION__);
    return s && s->get_bool("schedd_host", false);
}

int nextScheddHostInterval(int ms) {
    if (ms > ScheddHostTimer::LAST_MS - 1) return ms;
    long twice = 2L * ms;
    return twice > ScheddHostTimer::LAST_MS ? int(ScheddHostTimer::LAST_MS) : int(twice);
}

ScheddHostTimer::~ScheddHostTimer() { stop(); }

void ScheddHostTimer::IntervalAction() {
    if (!_m) return;
    _m->queueNegotiatorOnce(new GetActiveScheddsOutboundTransaction(_m->link()));
    int now = interval();
    int next = nextScheddHostInterval(now);
    if (next != now) update_interval(next);
}

void GetActiveScheddsOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "Unable to send endofrecord to central manager for active schedd request.\n");
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
    s.decode();
    std::vector<ActiveScheddList::Entry> list;
    bool first = true;
    for (;;) {
        if (first && !s.skiprecord()) {
            dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
            _result = 0;
            return;
        }
        first = false;
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
            _result = 0;
            return;
        }
        if (e->type() == MZ_IntegerElement) {
            Element::discard(e);
            break;
        }
        string name;
        e->to_string(name);
        Element::discard(e);
        // Names the configuration does not know are left out.
        MzConfig *c = MzNetProcess::theConfig;
        RefHolder<ConfigStanza> st = RefHolder<ConfigStanza>::adopt(
            c && !name.empty() ? c->get_stanza(name.data(), STANZA_MACHINE) : nullptr,
            __PRETTY_FUNCTION__);
        if (st) list.push_back({name.data(), st->get_bool("schedd_host", false)});
    }
    if (!list.empty()) {
        dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n",
                 int(list.size()));
        if (!_master.with([&list](MasterContext &m) { m.activeScheddList().set(list); }))
            dprintfx(D_ALWAYS, "The active schedds are dropped: the master is gone.\n");
    }
    _result = 1;
}

void GetScheddListInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s: Received GetScheddListTx\n", dprintf_command());
    std::vector<std::string> hosts;
    if (MasterContext *m = MasterContext::of(driverArgument()))
        hosts = m->activeScheddList().publicRotation();
    std::vector<string> texts;
    for (const std::string &h : hosts) texts.push_back(string(h.c_str()));
    Element *e = Element::allocate_array(texts);
    MzStream &s = *_stream;
    s.decode();
    s.skiprecord();
    s.encode();
    _result = Element::route_encode(s, e) && s.endofrecord(TRUE) ? 1 : 0;
    e->deallocate();
    s.decode();
}

void registerActiveScheddCommands(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_GET_SCHEDD_LIST,
                           &CommandDriver<GetScheddListInboundTransaction>::run);
}
