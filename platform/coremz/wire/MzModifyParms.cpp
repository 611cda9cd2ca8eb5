/*
 * Routes a modification request both ways and owns its value elements: the list is emptied by
 * clearValues, which a decode and the destructor both call.
 */
#include "coremz/wire/MzModifyParms.h"

#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// The values are plain: a number, a 64-bit number or a text.
bool value_type(int type) {
    return type == MZ_IntegerElement || type == MZ_Int64Element || type == MZ_StringElement;
}
Element *keep_nothing(Element *) { return nullptr; }

}  // namespace

MzModifyParms::~MzModifyParms() { clearValues(); }

void MzModifyParms::clearValues() {
    for (Element *e : values) Element::discard(e);
    values.clear();
}

int MzModifyParms::route(MzStream &s) {
    if (!CmdParms::route(s) || !types.route(s)) return 0;
    int count = static_cast<int>(values.size());
    if (!s.route(count)) return 0;
    if (s.isDecoding()) {
        clearValues();
        // The old values are gone before the count is judged, so a refused count such as 17 leaves
        // an empty list. A value that fails later leaves those read before it in the list, still
        // owned here.
        if (count < 0 || count > MAX_VALUES) return 0;
        for (int i = 0; i < count; i++) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e, value_type, keep_nothing) || e == nullptr) return 0;
            values.push_back(e);
        }
    } else {
        for (Element *e : values)
            if (!Element::route_encode(s, e)) return 0;
    }
    return step_ids.route(s) && hosts.route(s) && s.route(text);
}
