// The accounting commands at size: mzacctmrg collecting a running schedd's
// history of N step records against copying the same bytes with cp and
// sync on the same disk, with the command's peak resident size; and the
// summary of a history file against the bare decode of its records.
//
//   ACCT_BENCH_RECORDS=200000 build-bench/bench/acct/bench_Accounting_bench
//
// The files and the schedd live below MIROZ_BINARY_DIR/acct-bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/JobHistoryReaderSummary.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string base = MIROZ_BINARY_DIR "/acct-bench";
const std::string mzacctmrg = MIROZ_BINARY_DIR "/commands/mzacctmrg";

long records_wanted() {
    const char *v = getenv("ACCT_BENCH_RECORDS");
    long n = v ? atol(v) : 200000;
    return n > 0 ? n : 200000;
}

// A history file of n step records (made once per size).
std::string history_of(long n) {
    mkdir(base.c_str(), 0755);
    std::string path = base + "/history." + std::to_string(n);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    FileDesc *fd = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FileRecordStream out(fd);
    out.setRouteFlag(Step::HISTORY_ROUTE_FLAG);
    for (long i = 0; i < n; i++) {
        Job *j = new Job();
        j->get_ref("bench");
        j->schedd_host = "sched1";
        j->number = int(i);
        j->queue_date = 1700000000 + i;
        j->credential()->user_name = i % 2 ? "ann" : "bob";
        Step *s = new JobStep();
        s->number = 0;
        s->state_code = Step::COMPLETED;
        s->editStepVars().step_class = i % 3 ? "small" : "big";
        s->dispatch_time = j->queue_date + 5;
        s->completion_date = j->queue_date + 65;
        s->usage_total().step_rusage.ru_utime.tv_sec = i % 100;
        j->addStep(s);
        out.beginRecord();
        Element::route_encode(out, j);
        out.endRecord();
        j->rel_ref("bench");
    }
    delete fd;
    return path;
}

// Runs the words as a command, its output to the file (or nowhere); its
// exit status.
int run(const std::vector<std::string> &words, long *max_rss_kb = nullptr,
        const char *output = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru = {};
    wait4(pid, &st, 0, &ru);
    if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_SummaryDecode(benchmark::State &state) {
    std::string path = history_of(state.range(0));
    for (auto _ : state) {
        JobHistoryReader r(path.c_str());
        r.open();
        int status = 0;
        while (Job *j = r.next(status)) j->rel_ref("JobHistoryReader");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SummaryReport(benchmark::State &state) {
    std::string path = history_of(state.range(0));
    for (auto _ : state) {
        JobHistorySummary sum(REPORT_ALL, SECTION_ALL, 2, false);
        std::string out, why;
        sum.read(path, HistoryFilter(), out, why);
        benchmark::DoNotOptimize(sum.tables());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One schedd for the merge cases.
// The schedd, munged and the cluster's files go when the program ends.
mztest::TestCluster *schedd_cluster() {
    static std::unique_ptr<mztest::TestCluster> held(new mztest::TestCluster());
    static mztest::TestCluster *c = [] {
        mztest::TestCluster *t = held.get();
        if (!t->start_munge()) return static_cast<mztest::TestCluster *>(nullptr);
        t->write_config("ACCT = A_ON\nMIROZ_ADMIN = root\nHISTORY = " + t->dir() +
                        "/history\nSCHEDD_DEBUG = D_ALWAYS\n");
        // mzacctmrg reads the same configuration.
        setenv("MIROZ_CONFIG", t->config_file().c_str(), 1);
        if (t->start(MIROZ_BINARY_DIR "/schedd/Miroz_schedd", {"-f"}) == nullptr ||
            !t->wait_for_log(t->dir() + "/log/ScheddLog", "init_wakeup_timers:", 30000))
            return static_cast<mztest::TestCluster *>(nullptr);
        return t;
    }();
    return c;
}

void BM_MergeTransfer(benchmark::State &state) {
    mztest::TestCluster *c = schedd_cluster();
    if (c == nullptr) {
        state.SkipWithError("the schedd did not start");
        return;
    }
    std::string source = history_of(state.range(0));
    const std::string out = base + "/global";
    long rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        run({"rm", "-rf", out});
        mkdir(out.c_str(), 0755);
        run({"cp", source, c->dir() + "/history"});
        run({"sync"});
        state.ResumeTiming();
        const std::string said = base + "/mzacctmrg.out";
        int rc = run({mzacctmrg, "-h", c->host(), "-d", out}, &rss, said.c_str());
        state.PauseTiming();
        // The merge must have collected the whole history.
        std::string text;
        {
            std::ifstream in(said);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (rc != 0 || text.find("History transferred successfully") == std::string::npos) {
            state.SkipWithError(("mzacctmrg: " + text).c_str());
            break;
        }
        state.ResumeTiming();
    }
    struct stat st;
    stat(source.c_str(), &st);
    state.SetBytesProcessed(state.iterations() * int64_t(st.st_size));
    state.counters["peak_rss_kb"] = double(rss);
}

void BM_CopyAndSync(benchmark::State &state) {
    std::string source = history_of(state.range(0));
    const std::string copy = base + "/copy";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(copy.c_str());
        state.ResumeTiming();
        run({"cp", source, copy});
        run({"sync", copy});
    }
    struct stat st;
    stat(source.c_str(), &st);
    state.SetBytesProcessed(state.iterations() * int64_t(st.st_size));
}

void sizes(benchmark::internal::Benchmark *b) {
    const long n = records_wanted();
    // N/50 and 2N: the memory of 4,000 records against that of 400,000
    // at the default N.
    b->Arg(n / 50 > 0 ? n / 50 : 1)->Arg(n)->Arg(2 * n)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SummaryDecode)->Apply(sizes);
BENCHMARK(BM_SummaryReport)->Apply(sizes);
// The merge and the copy are timed by the clock: their work is in other
// processes.
BENCHMARK(BM_MergeTransfer)->Apply(sizes)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyAndSync)->Apply(sizes)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
