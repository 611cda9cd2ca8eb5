/*
 * Resets step records, makes new ones and stores text in their fields. Init_Proc and
 * create_next_proc both rely on freeProc for the initial state, so a default changed in
 * BuilderProc reaches them all.
 */
#include "miroz_monitor/builder_proc.h"

void freeProc(BuilderProc &record) {
    // The assignment below would set the links to null and cut the record out of the step list, so
    // they are saved first.
    BuilderProc *next = record.next_step, *prev = record.prev_step;
    std::vector<std::string> out = std::move(record.cluster_output_file);
    std::vector<std::string> in = std::move(record.cluster_input_file);
    record = BuilderProc();
    // The slots stay (their capacity is the cluster dialogs'), emptied.
    for (auto &s : out) s.clear();
    for (auto &s : in) s.clear();
    record.cluster_output_file = std::move(out);
    record.cluster_input_file = std::move(in);
    record.next_step = next;
    record.prev_step = prev;
}

void Init_Proc(BuilderProc &record) { freeProc(record); }

BuilderProc *create_next_proc(const BuilderProc *previous) {
    auto *p = new BuilderProc();
    Init_Proc(*p);
    if (previous) {
        p->notification = previous->notification;
        p->checkpoint = previous->checkpoint;
        p->coschedule = previous->coschedule;
        p->job_type_code = previous->job_type_code;
        p->restart = previous->restart;
        p->restart_from_ckpt = previous->restart_from_ckpt;
        p->restart_on_same_nodes = previous->restart_on_same_nodes;
        p->job_type = previous->job_type;
    }
    // Only the new record's links are set; previous->next_step is not touched.
    p->prev_step = const_cast<BuilderProc *>(previous);
    p->next_step = nullptr;
    return p;
}

void set_string(std::string &field, const char *value) {
    if (value && *value)
        field = value;
    else
        field.clear();
}
