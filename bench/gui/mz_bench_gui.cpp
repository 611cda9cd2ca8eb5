// The job and machine panes' own share of a refresh, on the X display that
// DISPLAY names: records of the given counts are sorted, formatted and put
// into the list widgets, as a refresh does after its query. Prints
// "metric value unit" lines: the time of each refresh (median of the runs)
// and the memory the records and lines take per record.
#include <Xm/List.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job_record.h"
#include "miroz_monitor/lists.h"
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

}  // namespace

int main(int argc, char **argv) {
    int steps = argc > 1 ? atoi(argv[1]) : 10000;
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

    std::vector<double> machine_ms;
    StatusList whole;
    for (int r = 0; r < runs; r++) {
        whole.clear();
        std::vector<GuiStatusLine *> shown;
        for (int i = 0; i < machines; i++) {
            auto m = std::make_unique<GuiStatusLine>();
            m->name = "node" + std::to_string(i) + ".example.com";
            m->schedd_state = "Avail";
            m->startd_state = i % 3 ? "Idle" : "Busy";
            m->arch = "x86_64";
            m->opsys = "Linux";
            m->load_avg = (i % 100) / 10.0;
            shown.push_back(m.get());
            whole.push_back(std::move(m));
        }
        std::vector<std::string> lines;
        machine_ms.push_back(ms([&] {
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
    printf("machine_memory_per_record %.0f bytes\n",
           machines > 0 ? (after_machines - after_jobs) * 1024.0 / machines : 0.0);
    return 0;
}
