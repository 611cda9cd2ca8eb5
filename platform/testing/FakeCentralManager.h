// The central manager's side of a schedd's tests, served by the test
// process: it keeps the jobs of the schedd's new-job notices (as the
// negotiator keeps them), counts its reset notices and records its step
// reports in the order they came; and it sends the negotiator's start
// order.
//
//     mztest::FakeCentralManager fake;
//     CommandTable table;
//     fake.registerOn(table);
//     Listener cm(&table, &fake);   // the handlers find the fake as their argument
//     ... cm.startStream(&info_on_NEGOTIATOR_PORT, 1) ...
//     fake.codes("host.1.0")        // {9, 10}: started, then completed
#ifndef TESTING_FAKECENTRALMANAGER_H
#define TESTING_FAKECENTRALMANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace mztest {

struct FakeCentralManager {
    // A step report: its code, the step, the dispatch time, the completion
    // code of JobCompleted (10) and the machine of JobRejected (11).
    struct Report {
        int code;
        std::string step;
        int dispatch;
        int completion;
        std::string machine;
    };
    // The step reports it takes: removed, started, completed, rejected,
    // vacated and the other step reports the schedd sends.
    static constexpr int report_codes[] = {
        MZ_CMD_JOB_REMOVED, MZ_CMD_JOB_STARTED,   MZ_CMD_JOB_COMPLETED, MZ_CMD_JOB_REJECTED,
        MZ_CMD_JOB_VACATED, MZ_CMD_PREEMPTED_JOB, MZ_CMD_STARTING_JOB};

    std::mutex m;
    std::vector<Job *> jobs;
    std::vector<Report> reports;
    std::atomic<int> resets{0};

    FakeCentralManager() = default;
    FakeCentralManager(const FakeCentralManager &) = delete;
    FakeCentralManager &operator=(const FakeCentralManager &) = delete;
    ~FakeCentralManager() {
        for (Job *j : jobs) j->rel_ref("FakeCentralManager");
    }

    // JobNew, ScheddReset and the step reports on table; the listener that
    // serves the table passes this object to the handlers.
    void registerOn(CommandTable &table) {
        table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_job_new);
        table.registerCommand(MZ_CMD_SCHEDD_RESET, "ScheddReset", &take_reset);
        for (int code : report_codes) table.registerCommand(code, "Report", &take_report);
    }

    size_t job_count() {
        std::lock_guard<std::mutex> l(m);
        return jobs.size();
    }
    // The codes of the step's reports, in their order.
    std::vector<int> codes(const std::string &step) {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> out;
        for (const Report &r : reports)
            if (r.step == step) out.push_back(r.code);
        return out;
    }
    // The step's last report (code 0 when none came).
    Report last(const std::string &step) {
        std::lock_guard<std::mutex> l(m);
        Report found{0, "", 0, 0, ""};
        for (const Report &r : reports)
            if (r.step == step) found = r;
        return found;
    }
    std::vector<Report> reports_of(int code) {
        std::lock_guard<std::mutex> l(m);
        std::vector<Report> out;
        for (const Report &r : reports)
            if (r.code == code) out.push_back(r);
        return out;
    }

    static Element *any_element(Element *e) { return e; }

    // JobNew (7): the jobs, each kept with a reference; answered 1.
    static int take_job_new(MzStream &s, Machine *, void *arg) {
        FakeCentralManager *f = static_cast<FakeCentralManager *>(arg);
        s.decode();
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e, &any_element) || !e) break;
            Job *j = dynamic_cast<Job *>(e);
            if (!j) {
                Element::discard(e);
                break;
            }
            j->get_ref("FakeCentralManager");
            std::lock_guard<std::mutex> l(f->m);
            f->jobs.push_back(j);
        }
        s.encode();
        int ack = 1;
        return s.route(ack) && s.endofrecord(1);
    }

    // ScheddReset (22): counted; no answer.
    static int take_reset(MzStream &, Machine *, void *arg) {
        static_cast<FakeCentralManager *>(arg)->resets++;
        return 1;
    }

    // A step report: the step id and the dispatch time, then the completion
    // code (10) or the machine (11); answered 1.
    static int take_report(MzStream &s, Machine *, void *arg) {
        FakeCentralManager *f = static_cast<FakeCentralManager *>(arg);
        int code = int(s.routeFlag() & 0xffffff);
        s.decode();
        string id, machine;
        int dispatch = -1, completion = 0;
        if (!s.route(id) || !s.route(dispatch)) return 0;
        if (code == 10 && !s.route(completion)) return 0;
        if (code == 11 && !s.route(machine)) return 0;
        {
            std::lock_guard<std::mutex> l(f->m);
            f->reports.push_back({code, id.data(), dispatch, completion, machine.data()});
        }
        s.encode();
        int ack = 1;
        return s.route(ack) && s.endofrecord(1);
    }
};

// The negotiator's start order (3, or 110 with a code given): the step id,
// then the step (when there is one) under the start order's route flag; one
// int answers it, stored into answer.
class CmStartOrder : public OutboundTransAction {
  public:
    CmStartOrder(int code, const std::string &id, Step *step, std::atomic<int> *answer)
        : OutboundTransAction(code, MZ_SOCKET_STREAM),
          _id(id.c_str()),
          _step(step),
          _answer(answer) {
        setRouteLevels(3, 2);
    }
    CmStartOrder(const std::string &id, Step *step, std::atomic<int> *answer)
        : CmStartOrder(3, id, step, answer) {}
    void do_command() override {
        MzStream &s = *_stream;
        _result = s.route(_id);
        if (_result && _step) _result = Element::route_encode(s, _step);
        s.setRouteFlag(0);
        if (_result) _result = s.endofrecord(1);
        if (!_result) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) _answer->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    string _id;
    Step *_step;
    std::atomic<int> *_answer;
};

}  // namespace mztest

#endif
