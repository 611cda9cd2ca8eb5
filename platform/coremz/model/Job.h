// A job: its identity, where it came from, who owns it and its steps.
#ifndef COREMZ_JOB_H
#define COREMZ_JOB_H

#include <vector>

#include "coremz/model/ClusterInfo.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/LazyString.h"
#include "coremz/model/Credential.h"
#include "coremz/model/LazyTexts.h"
#include "coremz/model/Step.h"
#include "coremz/wire/Vector.h"

class Job : public Context {
  public:
    // Job types.
    enum { BATCH = 0, INTERACTIVE = 1 };
    // Step orders.
    enum { SEQUENTIAL = 0, INDEPENDENT = 1 };

    Job();
    ~Job() override;

    int sub_type() const override { return MZ_Job; }
    const char *type_name() const override { return "Job"; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    int verify_content() override;
    Element *fetch(const char *name) override { return Context::fetch(name); }
    using Context::fetch;
    Element *key() override { return allocate_string(id()); }
    int matches(Element *k) override;

    // "<host>.<number>": the host is the schedd that made the job (id_host
    // once the job has moved to another schedd, schedd_host before).
    string id() const;
    bool isInteractive() const { return job_type == INTERACTIVE; }

    // The job's credential (never null). setCredential takes a reference
    // on the new one before it releases the old one.
    Credential *credential() const { return _credential; }
    void setCredential(Credential *c);
    // The job's credential to change in place: a shared one is first
    // replaced by a copy of the job's own.
    Credential *credentialToChange();

    // The job's cluster information; null for a job that stays in its
    // cluster. setClusterInfo takes a reference on the new record and
    // releases the old one.
    ClusterInfo *clusterInfo() const { return _cluster_info; }
    void setClusterInfo(ClusterInfo *info);

    // Reads the cluster information into a new record when the job has
    // none yet, and a credential into one of the job's own when the job
    // carries a shared one.
    int decode(MZ_Specification specno, MzStream &s) override;

    // The environments of the steps, by index (a step's settings name
    // theirs by EnvRef::_index). The job owns them.
    int environmentCount() const { return static_cast<int>(_environments.size()); }
    // Null for an index the job holds no environment for.
    Vector<string> *environment(int index) const;
    // Appends a copy and gives its index.
    int addEnvironment(const Vector<string> &env);

    // The environments travel as one text list: for each environment the
    // count of its entries in decimal, then the entries.
    int do_insert(MZ_Specification specno, Element *value) override;

    // Appends a step (the job's list holds a reference on it).
    void addStep(Step *s);
    int stepCount() const { return steps.count(); }
    Step *getFirstStep(UiLink<Step> *&cursor);
    Step *getNextStep(UiLink<Step> *&cursor);

    // The hook that makes every job a daemon's subclass.
    static Job *(*_allocFcn)();
    static Context *allocate();

    string name;
    int number = 0;
    int job_type = BATCH;
    // The schedd that holds the job now.
    string schedd_host;
    // The schedd that made the job, once the job has moved to another
    // schedd's spool (empty before): the host of its id, which a move keeps.
    LazyString id_host;
    string submit_host;
    LazyString submitting_schedd_host;
    int64_t queue_date = 0;
    int64_t submit_time = 0;
    int queue_key = 0;
    int completed = 0;
    LazyString api_host;
    int api_port = 0;
    int flags = 0;
    string submit_dir;
    Vector<string> executables;
    LazyString jcf_text;
    LazyString monitor_program;
    LazyString monitor_arg;
    int64_t cluster_file_flags = 0;
    int64_t inactive_time = 0;
    int move_spool_step_count = 0;
    int step_order = SEQUENTIAL;
    int64_t spare = 0;
    ContextList<Step> steps;
    // Files copied to and from another cluster: local and remote paths,
    // pairwise by position (nearly every job has none).
    LazyTexts cluster_input_local;
    LazyTexts cluster_input_remote;
    LazyTexts cluster_output_local;
    LazyTexts cluster_output_remote;
    LazyTexts requested_clusters;  // the clusters the file asks for

  protected:
    void describe(FieldVisitor &v) override;
    bool stores_values_together() const override { return true; }
    // The environments are read by do_insert.
    bool stores_alone(MZ_Specification specno) const override {
        return specno == MZ_JobEnvironments;
    }

  private:
    // The name the reference traces print: "<id>(<address>)".
    string trace_name() const;
    Credential *_credential;
    ClusterInfo *_cluster_info = nullptr;
    std::vector<Vector<string> *> _environments;
    // Points each step's environment reference at its environment.
    void link_environments();
    // Makes the environments of their flattened form (each one's count,
    // then its texts, which are moved out); 0 for a malformed form.
    int take_environments(Vector<string> &flat);
    int decode_environments(MzStream &s);
};

#endif
