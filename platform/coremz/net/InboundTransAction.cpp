/*
 * Fills the base's stream and peer from the constructor's arguments; routeFlag then reads the live
 * stream, and a failed validation leaves result 1.
 */
#include "coremz/net/InboundTransAction.h"

#include "coremz/wire/MzStream.h"

InboundTransAction::InboundTransAction(MzStream &stream, Machine *peer)
    : TransAction(int(stream.routeFlag() & 0xffffff)) {
    _stream = &stream;
    _peer = peer;
}

InboundTransAction::~InboundTransAction() {}

uint32_t InboundTransAction::routeFlag() { return _stream ? _stream->routeFlag() : 0; }

int InboundTransAction::validateFailure() {
    _result = 1;
    return 1;
}
