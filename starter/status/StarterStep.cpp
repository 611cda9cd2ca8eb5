/*
 * The constructor takes a counted reference on the status record; the destructor drops it.
 */
#include "starter/status/StarterStep.h"

StarterStep::StarterStep() : _status(new Status()) { _status->get_ref("StarterStep"); }

StarterStep::~StarterStep() { _status->rel_ref("StarterStep"); }

Step *StarterStep::createStarterStep() { return new StarterStep(); }
