// The job builder's window "Build a Job": the fields of the shown step,
// its radio groups, the sub-dialog buttons, the Tools, Edit and Help
// menus and the step navigation. The step records and setters are in
// builder_steps.h, the writer in builder_writer.h.
#ifndef MIROZ_MONITOR_BUILDER_H
#define MIROZ_MONITOR_BUILDER_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

// Opens the builder (built on the first call); client is the job type.
void BuildJob(Widget w, XtPointer client, XtPointer call);
// The main window's "Build a Job": BuildJob with job type 0.
void Build_Dialogue();

// The builder's shell, null before the first opening.
Widget builder_shell();
// The Requirements dialog's shell, null before the builder is built.
Widget builder_requirements_shell();
// The commit pass: every text field's text goes to its setter.
int press_enter();
// Shows the step BuilderProcs in the fields.
void Set_Fields();

// Navigation and the Tools and Edit actions (menu callbacks).
void BuildNext(Widget, XtPointer, XtPointer);
void BuildPrevious(Widget, XtPointer, XtPointer);
void BuildLast(Widget, XtPointer, XtPointer);
void BuildGet(Widget, XtPointer, XtPointer);
void BuildNum(Widget, XtPointer, XtPointer);
void BuildName(Widget, XtPointer, XtPointer);
void BuildAdd(Widget, XtPointer, XtPointer);
void BuildAddFirst(Widget, XtPointer, XtPointer);
void BuildDelete(Widget, XtPointer, XtPointer);
void BuildNewJob(Widget, XtPointer, XtPointer);
void Build_Dialogue_Clear(Widget, XtPointer, XtPointer);
void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer);
// The prompt answer of "Go to Step ...".
void check_step_num(const char *text);

// The main window's "Submit a Job...": a file box on "*.cmd" of the
// current directory whose OK submits the chosen file.
void BuildSubmit(Widget, XtPointer, XtPointer);
Widget submit_dialog_shell();

// The class names of mzclass's long listing: after each line beginning
// with "==========", the first word after 22 characters of the next line.
std::vector<std::string> class_names_of(const std::vector<std::string> &listing);

// The Save prompt's answer: saves, asking first when the file exists.
void check_for_file(const char *text);

// The builder's windows' error popup ("error_popup.error") on on, in place
// of the one it shows: text under title, OK alone (and Help unless
// without_help).
void builder_error_popup(Widget on, const char *text, const char *title = "Error",
                         bool without_help = false);

#endif
