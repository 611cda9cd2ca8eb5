// The simulator's request handling: the machine it serves and what each
// request does to it. The socket loop is in mzzbsim_main.cpp.
#ifndef ZBRIDGE_ZBSIMSERVER_H
#define ZBRIDGE_ZBSIMSERVER_H

#include <string>

#include "ZbSimMachine.h"

namespace zbsim {

class Server {
  public:
    explicit Server(Machine &m) : m(m) {}
    // The answer to one request line ("rc N\n" and the payload); stop is
    // set for a stop request.
    std::string handle(const std::string &request, bool &stop);

  private:
    // The rc a fault gives the next call of fn, or 0 when none is due.
    int due_fault(const std::string &fn);
    // The pending faults of the calls the library serves itself, handed
    // over with every answer and forgotten here.
    std::string local_faults();
    int add_partition(const std::string &line);
    int control(const std::string &args, std::string &out, bool &stop);
    Machine &m;
};

// Whether fn is served by the simulator (the others run in the library
// on its snapshot).
bool served_by_simulator(const std::string &fn);

}  // namespace zbsim

#endif
