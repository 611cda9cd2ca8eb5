// What the schedd tells the API clients of interactive jobs: each step
// change as an event (29), and the checkpoint client of a step that ends
// before its checkpoint's result is known (a start failure, 93). The daemon
// forwards its own tellAPI and tellCkptAPI here.
#ifndef SCHEDD_SCHEDDAPICLIENT_H
#define SCHEDD_SCHEDDAPICLIENT_H

class ScheddStep;

// The step's change to its job's API client (nothing without one).
void tellAPI(ScheddStep *record);
// The answer to a client that waits for the step's checkpoint, once: the
// step ended before the checkpoint's result was known.
void tellCkptAPI(ScheddStep *record);

#endif
