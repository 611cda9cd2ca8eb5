// Writes seed inputs for the fuzz targets by encoding real objects: jobs
// built from the job command files of the tests (with their steps, nodes,
// tasks and credential), machines, lists of each kind, plain values, and
// the texts of configurations, expressions and job command files.
//
//   fuzz_make_seeds <source dir> <corpus dir>
//
// writes <corpus dir>/<target>/<name>; seeds of the request targets come
// from recorded daemon test runs (scripts/record-fuzz-corpus.sh).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/jcf/JobCommandFile.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/runtime/Printer.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/MzStream.h"

namespace {

// Root of the corpus. main sets it before the first seed() call, and every seed path is built from
// it.
std::string out_dir;
// Goes up once per completed seed() call, so a name written twice counts twice in the closing
// message.
int written = 0;

// The bytes of one encoded record, without its record mark (the targets
// frame their input as one record themselves).
std::string record_of(const std::function<int(MzStream &)> &fn) {
    // The stream fills this block while it encodes. The memory is given back with free at the end,
    // after the bytes are copied out.
    datum block{nullptr, 0};
    {
        // The inner scope ends the stream's life before the block is read below. An object that
        // fails to encode ends the program, so no partial record becomes a seed.
        MzStream s(&block, 0);
        if (!fn(s)) {
            std::fprintf(stderr, "an object did not encode\n");
            std::exit(1);
        }
        s.endofrecord(1);
    }
    // A long record is sent in fragments, each with a mark of its own.
    std::string bytes;
    size_t at = 0, size = size_t(block.dsize);
    // A mark is four bytes, high byte first: the top bit flags the last fragment, the other 31
    // bits give its length. 0x80000010 means 16 bytes follow and the record ends; 0x00000010 means
    // another mark comes after those 16 bytes.
    while (at + 4 <= size) {
        uint32_t mark;
        std::memcpy(&mark, block.dptr + at, 4);
        mark = ntohl(mark);
        // Cuts the length to what the block still holds, so a mark claiming more can't cause a
        // read past the end. The loop condition keeps this subtraction from wrapping below zero.
        size_t len = std::min(size_t(mark & 0x7fffffffu), size - at - 4);
        bytes.append(block.dptr + at + 4, len);
        at += 4 + len;
        if (mark & 0x80000000u) break;
    }
    std::free(block.dptr);
    return bytes;
}

void seed(const char *target, const std::string &name, const std::string &bytes) {
    std::string dir = out_dir + "/" + target;
    // The result is ignored because the directory often exists from an earlier seed; if it really
    // can't be made, fopen fails below. Only the last path level is created, which is why main
    // makes out_dir first.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *fp = std::fopen(path.c_str(), "wb");
    // An empty seed passes this test too: fwrite returns 0, which equals the size.
    if (fp == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(fp);
    written++;
}

// The tagged form, written through the static Element entry point rather than a method of the
// object, so value_seeds can pass null here as well.
std::string encoded(Element *e) {
    return record_of([&](MzStream &s) { return Element::route_encode(s, e); });
}

// Calls the object's own routeFastPath, so a reader needs an object to decode into, as
// fuzz_step.cpp has after its tagged decode.
std::string fast_form(Context *c) {
    return record_of([&](MzStream &s) { return c->routeFastPath(s); });
}

Vector<string> texts(std::initializer_list<const char *> items) {
    Vector<string> v;
    for (const char *t : items) v.insert(string(t));
    return v;
}

// A job as a schedd sends it, small but with every kind of member.
Job *sample_job() {
    Job *j = new Job();
    j->schedd_host = "sched1";
    j->number = 12;
    j->name = "sample";
    j->executables = texts({"/bin/a", "/bin/b"});
    j->queue_date = 1700000000;
    j->credential()->user_name = "ann";
    j->credential()->uid = 1001;
    // Gives steps 0 and 1 one node, one task, one task instance and one adapter request each. main
    // takes the first entry at each level to seed the lists, so no level may become empty.
    for (int i = 0; i < 2; i++) {
        JobStep *s = new JobStep();
        s->number = i;
        s->editStepVars().step_class = "small";
        s->editStepVars().wall_clock_limit._hard = 3600;
        Node *n = new Node();
        n->index = 0;
        n->max_instances = 2;
        Task *t = new Task();
        t->num_tasks = 4;
        TaskInstance *ti = new TaskInstance();
        ti->task_id = 0;
        ti->machine_name = "node1";
        t->instances.insert_last(ti);
        n->addTask(t);
        s->addNode(n);
        AdapterReq *a = new AdapterReq();
        s->adapters.insert_last(a);
        j->addStep(s);
    }
    // main gives this reference back under the same label, after its last use of anything reached
    // through the job.
    j->get_ref("seed");
    return j;
}

Job *job_from_file(const std::string &path) {
    // Writable arrays, because the builder is handed plain char pointers; the null entry ends the
    // list as in a process environment.
    static char env_home[] = "HOME=/home/tester";
    static char *env[] = {env_home, nullptr};
    JcfJobBuilder b;
    // Host, directory, number, time and environment are constants, so these inputs to the builder
    // don't change with who runs the tool or when.
    b.submit_host = "login1.example";
    b.submit_dir = "/home/tester/jobs";
    b.schedd_host = "sched1";
    b.number = 3;
    b.now = 1900000000;
    b.environment = env;
    JcfError err;
    Job *j = b.buildFile(path.c_str(), err);
    if (j == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), err.message.data());
        std::exit(1);
    }
    // Unlike sample_job, no reference is taken here; main lets go of this job with
    // rel_ref(nullptr).
    return j;
}

// Collects the steps by walking the job's cursor from null. The pointers are borrowed, so they are
// good only while the caller holds the job.
std::vector<Step *> steps_of(Job *j) {
    std::vector<Step *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) out.push_back(s);
    return out;
}

std::string read_file(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    std::fclose(fp);
    return text;
}

// Writes four seeds per list: for the name steps, list_tagged/steps and list_fast/steps, then both
// again with -update. One byte goes in front of the record, holding the selector and, for the
// update pair, the top bit: selector 3 gives 0x03, then 0x83. A selector must therefore stay below
// 0x80.
template <class T>
void list_seeds(const char *name, int selector, ContextList<T> &list) {
    for (int prefill : {0, 0x80}) {
        std::string head(1, char(selector | prefill));
        std::string suffix = prefill ? "-update" : "";
        seed("list_tagged", std::string(name) + suffix,
             head + record_of([&](MzStream &s) { return list.route(s); }));
        seed("list_fast", std::string(name) + suffix,
             head + record_of([&](MzStream &s) { return list.routeFastPath(s); }));
    }
}

void value_seeds() {
    // Paired with names by position, so a new value needs its name at the same index. The int64 is
    // too large for 32 bits, and the text array has an empty string between two others.
    std::vector<Element *> values = {Element::allocate_int(-7),
                                     Element::allocate_int64(int64_t(1) << 40),
                                     Element::allocate_float(2.5),
                                     Element::allocate_string("host.example"),
                                     Element::allocate_array(std::vector<string>{"a", "", "ccc"}),
                                     Element::allocate_array(std::vector<int>{1, -2, 3})};
    const char *names[] = {"int", "int64", "float", "string", "text-array", "int-array"};
    std::string all;
    for (size_t i = 0; i < values.size(); i++) {
        std::string one = encoded(values[i]);
        seed("element", names[i], one);
        // The records carry no marks, so they can simply be joined: all-kinds is these six in a
        // row and then an encoded null.
        all += one;
    }
    seed("element", "all-kinds", all + encoded(nullptr));
    for (Element *e : values) e->deallocate();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    Printer::setDefPrinter(nullptr);
    std::string src = argv[1];
    out_dir = argv[2];
    mkdir(out_dir.c_str(), 0755);

    value_seeds();

    Job *sample = sample_job();
    Job *built = job_from_file(src + "/platform/coremz/jcf/testdata/jcf/builder_all.cmd");
    struct Named {
        const char *name;
        Job *job;
    } jobs[] = {{"sample", sample}, {"builder_all", built}};
    for (const Named &n : jobs) {
        // Encoded once and written twice, since the job and context seeds hold the same bytes.
        std::string job = encoded(n.job);
        seed("job", n.name, job);
        seed("context", std::string("job-") + n.name, job);
        int i = 0;
        for (Step *s : steps_of(n.job)) {
            std::string name = std::string(n.name) + "-step" + std::to_string(i++);
            // Follows the reading order of fuzz_step.cpp: a tagged step, then the fast form
            // decoded into that same step. Names count from 0, as in sample-step0 and
            // sample-step1.
            seed("step", name, encoded(s) + fast_form(s));
            seed("context", name, encoded(s));
        }
    }
    Credential *cred = sample->credential();
    seed("context", "credential", encoded(cred));

    // Machines: the tagged form and the fast forms (form byte first).
    MzMachine *m = new MzMachine(string("node1"));
    // Held until after clearList below, so m doesn't depend on the list's handling of its entries.
    m->get_ref("seed");
    // Built with a count of 1 because a literal holding just a zero byte would convert to an empty
    // string and the form byte would be lost.
    seed("machine", "tagged", std::string(1, '\0') + encoded(m));
    seed("machine", "fast-new", std::string(1, '\1') + fast_form(m));
    seed("machine", "fast-named", std::string(1, '\2') + fast_form(m));
    seed("context", "machine", encoded(m));

    // Lists of each kind the targets read (selectors as in fuzz_list.cpp).
    Step *first = steps_of(sample)[0];
    list_seeds("steps", 0, sample->steps);
    list_seeds("nodes", 1, first->nodes);
    // The null cursor starts the walk at the first entry, here the node sample_job added; tc does
    // the same for its task.
    UiLink<Node> *nc = nullptr;
    Node *node = first->nodes._list.next(nc);
    list_seeds("tasks", 2, node->tasks);
    UiLink<Task> *tc = nullptr;
    Task *task = node->tasks._list.next(tc);
    list_seeds("instances", 3, task->instances.get());
    list_seeds("adapters", 4, first->adapters.get());
    ContextList<MzMachine> machines;
    machines.insert_last(m);
    MzMachine *m2 = new MzMachine(string("node2"));
    machines.insert_last(m2);
    list_seeds("machines", 8, machines);
    machines.clearList();
    m->rel_ref("seed");

    // Released only now, because cred, first, node and task all belong to this job.
    sample->rel_ref("seed");
    built->rel_ref(nullptr);

    // Texts.
    seed("jcf", "builder_all",
         read_file(src + "/platform/coremz/jcf/testdata/jcf/builder_all.cmd"));
    // Two queue statements in one text, the second step with a dependency, and a shell line after
    // the last keyword.
    seed("jcf", "two-steps",
         "# @ job_name = two\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n"
         "# @ step_name = second\n# @ dependency = (step0 == 0)\n# @ queue\necho done\n");
    seed("jcf", "nqs", "#@$-q batch\n#@$-lT 1:00\n#@$-eo\necho nqs\n");
    seed("jcf", "parallel",
         "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 4\n"
         "# @ network.MPI = sn_all,shared,US\n# @ wall_clock_limit = 1:00:00\n# @ queue\n");
    // Statements with a name and, on the second line, a bare expression. The last line compares
    // 3.10 with 3.9 as quoted strings, where text order and version order disagree.
    seed("expr", "requirements",
         "REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 512)\n"
         "(Disk >= 1000) || (Feature == {\"gpu\" \"ssd\"})\n"
         "SYSPRIO = 0 - (QDate) + (UserPrio * 10)\n"
         "MACHPRIO = 0 - (LoadAvg)\n"
         "X = Memory / 3 + -LoadAvg * 2.5\n"
         "Y = !(X < 4) && \"3.10\" > \"3.9\"\n");
    // Each statement uses the one before it, and the last also uses a name that no statement here
    // sets.
    seed("expr", "statements", "A = 1\nB = A + 2\nC = (B >= A) || Undefined\n");
    // The %% line parts the global keywords from the administration stanzas. Machine, user and
    // class each have a default stanza ahead of the named one; group and adapter have none.
    seed("config", "global-and-admin",
         "SCHEDD_PORT = 9605\nCENTRAL_MANAGERS = cm1 cm2\nMIROZ_ADMIN = root ann\n"
         "SCHEDD_INTERVAL = 120\nMax_CM_cycle_delay = 60\nLOGDIR = /tmp/log\n"
         "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - (QDate)\nSCHEDULER_TYPE = BACKFILL\n%%\n"
         "default: type = machine\n  max_starters = 4\n"
         "node1: type = machine\n  pool_list = 1 2\n  alias = n1\n"
         "default: type = user\n  maxqueued = 10\n"
         "ann: type = user\n  maxqueued = 2\n  maxidle = 1\n  maxjobs = 3\n  fair_shares = 7\n"
         "physics: type = group\n  maxjobs = 4\n"
         "default: type = class\n  maxjobs = 9\n"
         "small: type = class\n  maxjobs = 5\n  max_total_tasks = 64\n"
         "  user_stanza = ann maxqueued = 4 maxidle = 2\n"
         "ib0: type = adapter\n  adapter_name = ib0\n  network_type = infiniband\n");
    // No %% line, so there is no administration part. Values refer to other keywords: with LOGDIR
    // put in, SPOOL reads /var/miroz/log/../spool.
    seed("config", "global-only",
         "LOGDIR = /var/miroz/log\nSPOOL = $(LOGDIR)/../spool\nNEGOTIATOR_LOG = $(LOGDIR)/CMLog\n"
         "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nMAX_NEGOTIATOR_LOG = 64000000\n");
    std::printf("%d seeds written to %s\n", written, out_dir.c_str());
    return 0;
}
