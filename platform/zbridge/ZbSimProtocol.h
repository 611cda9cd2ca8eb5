// The simulator's socket protocol: a client connects, writes one request
// line and reads the answer until the simulator closes the connection.
// The answer's first line is "rc N"; the lines after it are description
// lines (ZbSimMachine.h) or text.
#ifndef ZBRIDGE_ZBSIMPROTOCOL_H
#define ZBRIDGE_ZBSIMPROTOCOL_H

#include <string>

namespace zbsim {

// The socket and bridge configuration file a simulator makes in its
// directory.
std::string socket_path(const std::string &dir);
std::string config_path(const std::string &dir);

// Sends the request and reads the answer: the rc of its first line and the
// rest in payload. RM_NO_BRIDGE (-4) when the simulator cannot be reached
// or the answer is cut short.
int call(const std::string &socket, const std::string &request, std::string &payload);

// The value of KEY=value in a bridge configuration file; empty when
// absent or the file cannot be read.
std::string config_value(const std::string &file, const std::string &key);

}  // namespace zbsim

#endif
