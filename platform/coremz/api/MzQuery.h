// The data-access interface of the commands: a query object asks one daemon
// for objects with one QueryParms and hands the answer out one object at a
// time.
//
//   void *q = mz_query(JOBS);
//   mz_set_request(q, QUERY_USER, users, ALL_DATA);
//   int count, err;
//   for (void *job = mz_get_objs(q, MZ_CM, nullptr, &count, &err); job;
//        job = mz_next_obj(q)) { char *id; mz_get_data(job, MZ_JobId, &id); ... free(id); }
//   mz_free_objs(q); mz_deallocate(q);
//
// The daemon is the central manager (2; the configured one when no host is
// given), a schedd (1) or a startd (0), reached over a connection that
// carries this process's MUNGE credential: the daemon decides from it what
// the requester may see. Checks made here are for the messages only.
//
// Error codes (the err out-argument of getObjs, also in the message that
// mz_error shows):
//   -6  nothing matched (not a failure);
//   -17 the daemon refused the requester;
//   other negative codes are failures, each with a message naming the
//   daemon and host, kept for mz_error.
// An answer that cannot be read completely fails the query: nothing of it
// is handed out.
#ifndef COREMZ_MZQUERY_H
#define COREMZ_MZQUERY_H

#include <functional>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/QueryParms.h"

class Element;
class MzError;

// What mz_query makes.
enum QueryType {
    JOBS = 0,
    MACHINES = 1,
    PERF = 2,
    CLUSTERS = 3,
    WLMSTAT = 4,
    MATRIX = 5,
    CLASSES = 6,
    RESERVATIONS = 7,
    MCLUSTERS = 8,
    ZORBANE = 9,
    FAIRSHARE = 10,
    TESSELSTAT = 11
};

// The daemon a query goes to.
enum MZ_Daemon { MZ_STARTD = 0, MZ_SCHEDD = 1, MZ_CM = 2 };

// Selections of setRequest (the request flags of QueryParms).
enum QueryFlags {
    QUERY_ALL = QueryParms::ALL,
    QUERY_JOBID = QueryParms::BY_JOB,
    QUERY_STEPID = QueryParms::BY_STEP,
    QUERY_USER = QueryParms::BY_USER,
    QUERY_GROUP = QueryParms::BY_GROUP,
    QUERY_CLASS = QueryParms::BY_CLASS,
    QUERY_HOST = QueryParms::BY_HOST,
    QUERY_RESERVATION_ID = QueryParms::BY_RESERVATION,
    QUERY_TOP_DOG = QueryParms::TOP_DOG,
    // The Zorbane query's selections (with QUERY_ALL for the machine).
    QUERY_ZB_BASE_PARTITIONS = 0x4000,
    QUERY_ZB_PARTITIONS = 0x8000
};

// The data filter of setRequest.
enum DataFilter { ALL_DATA = 0, STATUS_LINE = 1 };

// Error codes of getObjs.
enum MzQueryError {
    MZQ_BAD_REQUEST = -1,     // no selection, or a selection without its list
    MZQ_NO_CONNECTION = -2,   // the daemon could not be reached
    MZQ_BAD_REPLY = -3,       // the answer was cut short or not of the query's kind
    MZQ_NO_CONFIG = -4,       // the configuration could not be read
    MZQ_OTHER_CLUSTER = -5,   // MZ_CLUSTER_LIST names another cluster
    MZQ_NONE_MATCHED = -6,    // nothing matched
    MZQ_NOT_SERVED = -7,      // the daemon does not answer this kind of query
    MZQ_NOT_AUTHORISED = -17  // the daemon refused the requester
};

class MzQuery {
  public:
    // Creates the process object (and reads the configuration) when there
    // is none yet.
    MzQuery(int kind, int code);
    virtual ~MzQuery();
    int kind() const { return _kind; }

    // Adds one selection: QUERY_ALL alone, or a flag with the
    // null-terminated list it selects by. 0, or -1 for an unknown flag or a
    // missing list (the request is left as it was).
    int setRequest(int flags, char **list, int filter, int commandType);
    // Asks only for the fields of these specification numbers (the data
    // filter the answer is written with: coremz/wire/FieldFilter.h); an
    // empty list asks for every field, as before any call. A daemon that
    // does not filter sends every field, which reads the same.
    void setFields(const std::vector<int> &numbers);
    // Sends the request and reads the whole answer: the first object or
    // null; count and err as the header above says.
    virtual Element *getObjs(int daemon, const char *host, int *count, int *err);
    // Sends the request as getObjs does and gives each object of the
    // answer to take as soon as it is read, on this thread while the rest
    // is still being read; take owns it (the query keeps nothing). The
    // count handed out; err as getObjs gives it. With err set the objects
    // handed out are part of an answer that failed (and the count is 0).
    int getObjsEach(int daemon, const char *host, const std::function<void(Element *)> &take,
                    int *err);
    // Frees an object getObjsEach handed out: while the answer is still
    // being read, on the thread that reads it (freed on the taking thread,
    // the objects of a large answer contend with the reader's allocations
    // for the allocator's lock), else at once.
    void release(Element *e);
    Element *nextObj();
    // Releases the objects of the last answer.
    void freeObjs();

    const QueryParms &parms() const { return _parms; }
    // The command code the request goes under (QueryJobSchedd, 147, for a
    // job query in the schedds' form).
    void setCommandCode(int code) { _code = code; }
    int commandCode() const { return _code; }

  protected:
    // Whether e is an object of the query's kind.
    virtual bool acceptsObject(Element *e) const = 0;
    // The daemons that serve this kind.
    virtual bool servedBy(int daemon) const = 0;
    // Keeps objs as the answer (the query owns them now): the first or null.
    Element *holdAnswer(std::vector<Element *> &objs);

    // A query the negotiator answers with one order of its own (the
    // Zorbane, fair share and class queries): the caller's outputs, the
    // command's name for the messages and where the order goes.
    struct OrderQuery {
        MzQuery *query;
        int *count;
        int *err;
        const char *cmd;
        string target;
        int port = 0;
        // Where count and err point when the caller gives none.
        int own_count = 0, own_err = 0;
        // The query fails with code, why pending for the caller: null.
        Element *fail(int code, MzError *why);
        // The order went unanswered: not run (no connection) or its answer
        // unreadable.
        Element *unanswered(bool ran);
        // objs are the answer: counted, no error, held by the query.
        Element *answer(std::vector<Element *> &objs);
    };
    // Starts q: clears the outputs and the answer held, then checks the
    // selection, the configuration, extra (when given; it fails q itself)
    // and that daemon serves the kind (refusing names the daemon in that
    // message; by default the one asked). True with the negotiator's host
    // (or host) and port in q; else false with the error set.
    bool startOrderQuery(OrderQuery &q, int daemon, const char *host, int *count, int *err,
                         const char *refusing = nullptr,
                         const std::function<bool(OrderQuery &)> &extra = nullptr);

    // The query asked of the cluster MZ_CLUSTER_LIST names when it is
    // another one, through the schedds (RemoteQueryAnswer.cpp).
    Element *askCluster(const string &cluster, int daemon, const char *host, int *count, int *err,
                        const std::function<void(Element *)> *take);

  private:
    int fail(int code, MzError *why);
    Element *ask(int daemon, const char *host, int *count, int *err,
                 const std::function<void(Element *)> *take);

    int _kind;
    int _code;
    QueryParms _parms;
    int _filter = ALL_DATA;
    std::vector<Element *> _objs;
    size_t _next = 0;
    // While getObjsEach hands objects out: gives one back to the reader.
    std::function<void(Element *)> _give_back;
};

// Jobs (code 31): Job objects, each with the selected steps.
class MzQueryJobs : public MzQuery {
  public:
    MzQueryJobs();

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM || daemon == MZ_SCHEDD; }
};

// Machines (code 32): MzMachine objects, from the central manager.
class MzQueryMachines : public MzQuery {
  public:
    MzQueryMachines();

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }
};

// The cluster record of the central manager's cluster (code 18,
// QUERY_ALL): one MzCluster.
class MzQueryClusters : public MzQuery {
  public:
    MzQueryClusters();

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }
};

// The workload figures of running steps, from a startd (code 190, step
// ids, QUERY_STEPID): TesselStat objects. A startd that has no figures to
// give ends its answer with a code of its own, which getObjs gives in err
// with no object: 2 a step does not run there, 3 consumable resources are
// not enforced (TesselStat.h).
class MzQueryTesselStat : public MzQuery {
  public:
    MzQueryTesselStat();

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_STARTD; }
};

// Reservations (code 127): Reservation objects, from the central manager.
// Its answer is the count, then the reservations.
class MzQueryReservations : public MzQuery {
  public:
    MzQueryReservations();

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }
};

// The C interface.
void *mz_query(int kind);
int mz_set_request(void *query, int flags, char **list, int filter);
void *mz_get_objs(void *query, int daemon, char *host, int *count, int *err);
void *mz_next_obj(void *query);
int mz_free_objs(void *query);
int mz_deallocate(void *query);
// Reads one attribute of an object of an answer by its specification
// number into *result: an int (int*), a 64-bit number (int64_t*), a
// floating-point number (double*), a text (char**, a malloc'd copy), a list
// of texts (char***, malloc'd, null-terminated, each text malloc'd), a list
// of numbers (int**, malloc'd) or an
// object of the answer (void**, not a copy). 0, or -1 when the object has
// no such attribute (result untouched).
int mz_get_data(void *object, int specification, void *result);
// mz_error (coremz/runtime/MzError.h) shows the messages a failed call left.

#endif
