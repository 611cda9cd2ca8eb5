// The protocol page (docs/protocol.md): every command code of the core's
// table with its names, who sends it to which daemon, whom each daemon
// accepts it from, and what the request and the answer carry, rendered as
// Markdown from the declarations in AllCommands.cpp. mz_protocol_page
// writes it; a unit test checks that the checked-in page is current.
#ifndef COREMZ_PROTOCOLPAGE_H
#define COREMZ_PROTOCOLPAGE_H

#include <string>

std::string protocol_page();

#endif
