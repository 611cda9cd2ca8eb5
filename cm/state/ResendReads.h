// The schedds' answers to a resend of their jobs that are being read: the
// negotiator's resends_being_read counts them from an answer's first
// record until it is taken in, and the last one taken in wakes the job
// queries that wait for it (resend_reads_await: true once none is being
// read, false after ms). The outbound side that reads the answers calls
// the first two; the query's wait is the records' (cmStepResync.cpp).
#ifndef CM_RESENDREADS_H
#define CM_RESENDREADS_H

class NegotiatorContext;

void resend_read_begins(NegotiatorContext *negotiator);
void resend_read_taken_in(NegotiatorContext *negotiator);
bool resend_reads_await(NegotiatorContext *negotiator, int ms);

#endif
