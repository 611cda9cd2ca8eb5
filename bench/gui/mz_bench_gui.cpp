// The job and machine panes' refresh, on the X display that DISPLAY names.
//
//   mz_bench_gui [steps users machines runs]
//     the panes' own share: records of the given counts are sorted,
//     formatted and put into the list widgets, as a refresh does after its
//     query (machines: the same lines again, then every line changed);
//   mz_bench_gui live [runs]
//     against the cluster MIROZ_CONFIG names: the query alone as the panes
//     issue it (jobs of every user from the central manager with all their
//     data, machines as status lines), then the panes' whole refresh
//     (query, records, lines and list), each the median of the runs.
//
// Prints "metric value unit" lines: the time of each refresh and the memory
// the records and lines take per record.
#include <Xm/List.h>
#include <Xm/Xm.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/wire/Element.h"
#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/job_record.h"
#include "miroz_monitor/lists.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/machine_record.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xlutil.h"

namespace {

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    long v = 0;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> v;
            return v;
        }
        f.ignore(4096, '\n');
    }
    return 0;
}

// The bytes of the heap in use.
double heap_bytes() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double ms(F f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The query alone, as the pane issues it: the objects received and walked
// (steps for jobs); the count of records.
int query_alone(int kind, int data) {
    void *q = mz_query(kind);
    if (q == nullptr) return -1;
    int records = 0;
    if (mz_set_request(q, QUERY_ALL, nullptr, data) == 0) {
        int count = 0, err = 0;
        void *obj = mz_get_objs(q, MZ_CM, nullptr, &count, &err);
        if (err != 0) obj = nullptr;
        for (; obj != nullptr; obj = mz_next_obj(q)) {
            Job *job = kind == JOBS ? dynamic_cast<Job *>(static_cast<Element *>(obj)) : nullptr;
            if (job == nullptr) {
                records++;
                continue;
            }
            UiLink<Step> *cursor = nullptr;
            for (Step *st = job->getFirstStep(cursor); st != nullptr; st = job->getNextStep(cursor))
                records++;
        }
        mz_free_objs(q);
    }
    mz_deallocate(q);
    return records;
}

int live(Display *d, int runs) {
    MyUserName = current_login_name();
    config("", 0);
    if (!init_params(false)) {
        fprintf(stderr, "mz_bench_gui: the configuration is not usable\n");
        return 1;
    }
    app_data.prompt = False;
    app_data.job_filter = 9;
    app_data.job_sort = 0;
    app_data.job_sort_2nd = 16;
    app_data.machine_sort = 0;
    app_data.machine_sort_2nd = 16;
    long start = rss_kb();
    // What a refresh keeps (records, lines, the list's items) is the heap
    // in use after it beyond what is in use after the query alone, whose
    // objects are freed.
    std::vector<double> jq, jr, mq, mr;
    int steps = 0, machines = 0;
    for (int r = 0; r < runs; r++) jq.push_back(ms([&] { steps = query_alone(JOBS, ALL_DATA); }));
    double after_jq = heap_bytes();
    for (int r = 0; r < runs; r++)
        jr.push_back(ms([&] {
            JobRefresh();
            XSync(d, False);
        }));
    double after_jr = heap_bytes();
    size_t listed = cmd_ProcStrings.size();
    for (int r = 0; r < runs; r++)
        mq.push_back(ms([&] { machines = query_alone(MACHINES, STATUS_LINE); }));
    double after_mq = heap_bytes();
    for (int r = 0; r < runs; r++)
        mr.push_back(ms([&] {
            HostRefresh();
            XSync(d, False);
        }));
    double after_mr = heap_bytes();
    size_t hosts = host_all_names().size();
    printf("job_query_alone %.1f ms (%d steps)\n", median(jq), steps);
    printf("job_refresh %.1f ms (%zu lines)\n", median(jr), listed);
    printf("job_refresh_ratio %.2f x\n", median(jq) > 0 ? median(jr) / median(jq) : 0.0);
    // The first refresh fills the empty list: every line is new.
    printf("job_refresh_first %.1f ms\n", jr.empty() ? 0.0 : jr[0]);
    printf("job_memory_per_record %.0f bytes\n",
           listed > 0 ? (after_jr - after_jq) / static_cast<double>(listed) : 0.0);
    printf("machine_query_alone %.1f ms (%d machines)\n", median(mq), machines);
    printf("machine_refresh %.1f ms (%zu machines)\n", median(mr), hosts);
    printf("machine_refresh_ratio %.2f x\n", median(mq) > 0 ? median(mr) / median(mq) : 0.0);
    printf("machine_refresh_first %.1f ms\n", mr.empty() ? 0.0 : mr[0]);
    printf("machine_memory_per_record %.0f bytes\n",
           hosts > 0 ? (after_mr - after_mq) / static_cast<double>(hosts) : 0.0);
    printf("process_rss_start %ld kB\n", start);
    printf("process_rss_end %ld kB\n", rss_kb());
    return steps > 0 && machines > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool is_live = argc > 1 && std::string(argv[1]) == "live";
    int steps = argc > 1 && !is_live ? atoi(argv[1]) : 10000;
    int users = argc > 2 ? atoi(argv[2]) : 100;
    int machines = argc > 3 ? atoi(argv[3]) : 1000;
    int runs = argc > 4 ? atoi(argv[4]) : 5;
    for (int i = 0; i < COLUMNS; i++) {
        column_len[i] = columns[i].width;
        column_label[i] = columns[i].heading;
    }
    XtToolkitInitialize();
    AppContext = XtCreateApplicationContext();
    int xargc = 1;
    char name[] = "xmiroz";
    char *xargv[] = {name, nullptr};
    Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &xargc, xargv);
    if (d == nullptr) {
        fprintf(stderr, "mz_bench_gui: cannot open the display\n");
        return 1;
    }
    toplevel = XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
    tkBuildMainWindow("main_window", toplevel);
    XtRealizeWidget(toplevel);
    if (is_live) return live(d, argc > 2 ? atoi(argv[2]) : 5);
    Widget job_list = XtNameToWidget(toplevel, "*job_status*list");
    Widget machine_list = XtNameToWidget(toplevel, "*machine_status*list");

    long before = rss_kb();
    std::vector<double> job_ms;
    for (int r = 0; r < runs; r++) {
        cmd_ProcList.clear();
        for (int i = 0; i < steps; i++) {
            auto p = std::make_unique<GuiProc>();
            p->id_host = "node" + std::to_string(i % 50) + ".example.com";
            p->job_number = i / 2 + 1;
            p->step_number = i % 2;
            p->step_name = std::to_string(i % 2);
            p->owner = "user" + std::to_string(i % users);
            p->state = i % 23;
            p->submit_time = 1700000000 + i;
            p->job_class = "class" + std::to_string(i % 7);
            cmd_ProcList.push_back(std::move(p));
        }
        job_ms.push_back(ms([&] {
            cmdResortJobList(8, 0);
            tkListRefresh(job_list, cmd_ProcStrings);
            XSync(d, False);
        }));
    }
    long after_jobs = rss_kb();

    // The list keeps the items of the lines that did not change: the same
    // machines again (what most refreshes see), then every line changed
    // (the load average of each machine moves at every run).
    std::vector<double> machine_ms, machine_changed_ms;
    StatusList whole;
    for (int r = 0; r < 2 * runs; r++) {
        bool changed = r >= runs;
        whole.clear();
        std::vector<GuiStatusLine *> shown;
        for (int i = 0; i < machines; i++) {
            auto m = std::make_unique<GuiStatusLine>();
            m->name = "node" + std::to_string(i) + ".example.com";
            m->schedd_state = "Avail";
            m->startd_state = i % 3 ? "Idle" : "Busy";
            m->arch = "x86_64";
            m->opsys = "Linux";
            m->load_avg = (i % 100) / 10.0 + (changed ? (r % 2 + 1) / 100.0 : 0.0);
            shown.push_back(m.get());
            whole.push_back(std::move(m));
        }
        std::vector<std::string> lines;
        (changed ? machine_changed_ms : machine_ms).push_back(ms([&] {
            sort_machines(shown, 8, 0);
            for (GuiStatusLine *m : shown) lines.push_back(format_status_gui(m));
            tkListRefresh(machine_list, lines);
            XSync(d, False);
        }));
    }
    long after_machines = rss_kb();
    printf("job_refresh %.1f ms (%d steps, %d users)\n", median(job_ms), steps, users);
    printf("job_memory_per_record %.0f bytes\n",
           steps > 0 ? (after_jobs - before) * 1024.0 / steps : 0.0);
    printf("machine_refresh %.1f ms (%d machines)\n", median(machine_ms), machines);
    printf("machine_refresh_every_line_changed %.1f ms (%d machines)\n", median(machine_changed_ms),
           machines);
    printf("machine_memory_per_record %.0f bytes\n",
           machines > 0 ? (after_machines - after_jobs) * 1024.0 / machines : 0.0);
    return 0;
}
