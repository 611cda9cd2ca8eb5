// What the parts of the job builder's window share: the field and radio
// group tables, the dialogs' shells and the helpers the fields, the
// dialogs and the Tools and Edit actions call across files. Internal to
// builder*.cpp.
#ifndef MIROZ_MONITOR_BUILDER_INTERNAL_H
#define MIROZ_MONITOR_BUILDER_INTERNAL_H

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <string>
#include <vector>

#include "miroz_monitor/builder_proc.h"

// The clusters of submissions from the submit window (builder_actions.cpp).
extern std::string submit_cluster;

namespace builder_detail {

enum RowKind { ROW_TEXT, ROW_DIGITS, ROW_SHAPE, ROW_ANY_TEXT, ROW_LIST, ROW_EDITABLE };

using Getter = std::string (*)(const BuilderProc &);
using Setter = void (*)(const char *);

// One labelled field of a table.
struct BuilderField {
    const char *name;
    const char *label;
    RowKind kind;
    Setter setter;
    Getter get;
    const char *const *items;  // the choices of a list row
    const char *button;        // a button beside the input, or null
    const char *button_label;
    int help;
    Widget widget = nullptr;
};

struct Toggle {
    const char *name;
    const char *label;
};
struct RadioGroup {
    const char *name;
    const char *label;
    std::vector<Toggle> toggles;
    void (*setter)(int);
    int help;
    Widget widget = nullptr;
};

// The field tables (builder_fields.cpp).
extern BuilderField basic_rows[28];
extern BuilderField limit_rows[13];
extern BuilderField node_rows[6];
enum { NR_MIN, NR_MAX, NR_TPN, NR_TT, NR_BLOCKING, NR_GEOMETRY };
extern BuilderField zb_rows[5];
enum { ZR_SIZE, ZR_SHAPE, ZR_PARTITION, ZR_MEMORY, ZR_REQUIREMENT };
extern BuilderField req_rows[12];
extern BuilderField prf_rows[12];
extern BuilderField ckpt_rows[4];

// The radio groups (builder_fields.cpp).
extern RadioGroup radio_rows[7];
enum { RG_JOBTYPE, RG_NOTIFY, RG_RESTART, RG_SAMENODES, RG_CKPT, RG_RESTARTCKPT, RG_COSCHED };
extern RadioGroup node_groups[2];
extern RadioGroup zb_groups[3];
extern RadioGroup mcm_groups[3];

// The window's and the dialogs' shells, null until built.
extern Widget zb_shell, mcm_shell, ckpt_shell, req_shell, prf_shell;
extern Widget nodes_shell;
extern Widget geometry_shell;
extern std::vector<Widget> geometry_rows;
extern Widget shell;
extern Widget limits_shell;
extern Widget submit_shell, submit_box;

// The sub-dialog buttons.
extern Widget other_buttons[8];
extern const char *const other_names[8];
extern const char *const other_labels[8];
extern const int other_help[8];

// Rows, fields and groups (builder_fields.cpp).
XmString xms(const char *s);
void set_label(Widget w, const char *text);
void message_dialog(const char *name, const char *title, const std::string &text,
                    XtCallbackProc yes = nullptr, Widget on = nullptr);
void error_dialog(const std::string &text);
void info_dialog(const char *name, const std::string &text);
void writer_error(int place, const std::string &text);
void options_info(int place, const std::string &text);
std::string text_of(Widget w);
Widget input_of(const BuilderField &row);
void radio_entry_cb(Widget, XtPointer client, XtPointer call);
Widget build_row(Widget parent, BuilderField &row, Widget above, bool narrow);
void set_combo(const BuilderField &row, const std::string &value);
void set_radio(int group, int value);
void set_toggles();
void set_default_toggles();
void Builder_Clear();
void job_type_sensitivity(int type);
void mcm_sensitive(bool on);
void information(const std::string &text);
void set_node_sensitivity(int model);
void Build_NodeModel(int model);
void Build_Blocking(int kind);
std::string node_field(const char *name);
void set_group(RadioGroup &g, int value);
void close_nodes(Widget, XtPointer, XtPointer);
// Fills box with the group's label and its radio box of toggles.
void fill_group(Widget box, RadioGroup &g);
// A group in its own box under parent, below above (or at the top).
Widget build_group(Widget parent, RadioGroup &g, Widget above);

// The Geometry, Nodes, Limits and options dialogs (builder_dialogs.cpp).
void mcm_cb(Widget, XtPointer, XtPointer);
Widget nodes_shell_of();
void popdown_cb(Widget, XtPointer client, XtPointer);
void set_zb_sensitivity(int request);
void Build_ZB_Select(int request);
void build_options_dialogs();
void set_mcm_toggles();
void build_nodes();
void close_limits(Widget, XtPointer, XtPointer);
void build_limits();
void other_cb(Widget, XtPointer client, XtPointer);

// Save, Submit, the script, View and the choice lists (builder_actions.cpp).
void save_cb(Widget, XtPointer, XtPointer);
void submit_cb(Widget, XtPointer, XtPointer);
void script_cb(Widget, XtPointer, XtPointer);
void view_cb(Widget, XtPointer, XtPointer);
void class_choices_cb(Widget, XtPointer, XtPointer);
void build_submit(Widget, XtPointer, XtPointer);
void build_submit_edit(Widget, XtPointer, XtPointer);
void build_submit_shell(Widget, XtPointer, XtPointer);
void restore_cb(Widget, XtPointer, XtPointer);
void close_cb(Widget, XtPointer, XtPointer);
void help_cb(Widget, XtPointer client, XtPointer);
void really_delete(Widget, XtPointer, XtPointer);
void new_job(Widget, XtPointer, XtPointer);
void feature_choices_cb(Widget, XtPointer client, XtPointer);
void pool_choices_cb(Widget, XtPointer client, XtPointer);
void set_cluster_cb(Widget, XtPointer, XtPointer);
void change_cluster_cb(Widget, XtPointer, XtPointer);
void more_cb(Widget, XtPointer client, XtPointer);
// The jobs ("host.number", quoted) that mzsubmit's output reports.
std::vector<std::string> reported_jobs(const std::string &output);

}  // namespace builder_detail

#endif
