// A look at the next bytes of a stream's input record without reading
// them, for a reader that takes a record of a form it knows at once and
// leaves any other form to the usual decode.
#ifndef COREMZ_STREAMPEEK_H
#define COREMZ_STREAMPEEK_H

#include <cstdint>
#include <cstring>

#include "coremz/wire/NetStream.h"

// The next n bytes of the input record where they lie whole in the bytes
// the stream reads ahead (a run is taken ahead when none is), else null.
// They stay unread until stream_skip_peeked(s, n).
const char *stream_peek(NetStream &s, u_int n);
void stream_skip_peeked(NetStream &s, u_int n);

// Room for the next n bytes of an output record where its buffer holds
// them whole (taken: the caller writes all n), else null and nothing taken.
char *stream_room(NetStream &s, u_int n);

// The word at p as streams carry it (big-endian).
inline uint32_t stream_word(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

// Writes w at p as streams carry it.
inline void stream_put_word(char *p, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    std::memcpy(p, &w, sizeof w);
}

#endif
