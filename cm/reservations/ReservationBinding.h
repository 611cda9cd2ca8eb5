// Steps and the reservations they ask for. A step that names a reservation
// is checked when it enters the negotiator's queues: it is bound (its
// reservation id set, recorded in the reservation's bound steps and held in
// its waiting or running tree), or parked in the negotiator's orphanpath
// with a message that job queries show. Binding and unbinding are told to
// the step's schedd.
#ifndef CM_RESERVATIONBINDING_H
#define CM_RESERVATIONBINDING_H

#include "coremz/runtime/string.h"

class NegotiatorContext;
class cmReservation;
class cmStep;

// Admits a step into reservation handling (soft-bound steps and steps that
// name no reservation are left to the ordinary queues).
void enqueue_step_reservation(NegotiatorContext *n, cmStep *step);
// Takes a step out of reservation handling.
void dequeue_step_reservation(NegotiatorContext *n, cmStep *step);
// Undoes a binding: messages and both ids emptied, bound_steps left.
void unbind_step(NegotiatorContext *n, cmStep *step);
// The waiting message of a step bound to r under id (none when r is active).
void setStepBindMessage(const string &id, cmStep *step, cmReservation *r);
// Queues the bind order (code 126) for the step's schedd.
void sendJobBindInfo(cmStep *step);

// Idle-like steps wait in a reservation; running-like ones run in it.
bool step_idle_like(const cmStep *step);
bool step_running_like(const cmStep *step);

#endif
