// What the job manager does for each kind of process it starts
// (StarterProcess's types): the set-up its child runs between fork and exec,
// and the handler its end goes to on the dispatcher thread. One table row a
// kind; a kind without a row (or outside the table) does nothing.
#ifndef STARTER_PROCESSKINDS_H
#define STARTER_PROCESSKINDS_H

class JobMgr;
class StarterProcess;

// Child side: the set-up of p's kind.
void initChildOfKind(JobMgr &mgr, StarterProcess &p);
// The end handler of p's kind.
void processEndedOfKind(JobMgr &mgr, StarterProcess &p);

#endif
