/*
 * Shows question, prompt and choice dialogs whose answers go to std::function objects instead of
 * Xt callbacks. The functions that build one pack its actions into a Buttons object and hand both
 * to ask, which registers the callbacks, shows the dialog and returns without waiting. On OK the
 * dialog is read first, then destroyed, and only then is the answer acted on, so an action can
 * open another dialog without the old one in its way. pane_information has no answer to deliver
 * and uses the plain message dialog.
 */
#include "miroz_monitor/pane_dialogs.h"

#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <algorithm>

#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"

namespace {

// What a dialog's buttons do. ok reads the dialog while it is still there
// and answers what is to be done once it has gone (nothing when empty);
// cancel is done once it has gone. They go with the dialog.
struct Buttons {
    // The function returned must carry copies of what it needs, as the dialog's widgets are no
    // longer there to read when it runs.
    std::function<std::function<void()>(Widget dialog)> ok;
    std::function<void()> cancel;
};

void close_dialog(Widget w) { XtDestroyWidget(XtParent(w)); }

void ok_pressed(Widget w, XtPointer client, XtPointer) {
    Buttons *b = static_cast<Buttons *>(client);
    // act is a local that owns its captures, so it stays valid however soon the destruction below
    // deletes b; b is not used after close_dialog.
    std::function<void()> act = b->ok ? b->ok(w) : nullptr;
    close_dialog(w);
    if (act) act();
}

void cancel_pressed(Widget w, XtPointer client, XtPointer) {
    // Copied out first, because closing the dialog leads to the deletion of the Buttons that holds
    // it.
    std::function<void()> cancel = static_cast<Buttons *>(client)->cancel;
    close_dialog(w);
    if (cancel) cancel();
}

void destroyed(Widget, XtPointer client, XtPointer) { delete static_cast<Buttons *>(client); }

// Gives dialog its buttons, shows it and answers it: ask, then act.
Widget ask(Widget dialog, Buttons *b) {
    // From here on the dialog owns b, so each dialog needs a Buttons of its own from new.
    XtAddCallback(dialog, XmNdestroyCallback, destroyed, b);
    XtAddCallback(dialog, XmNokCallback, ok_pressed, b);
    XtAddCallback(dialog, XmNcancelCallback, cancel_pressed, b);
    XtManageChild(dialog);
    return dialog;
}

XmString xs(const std::string &s) { return XmStringCreateLocalized(const_cast<char *>(s.c_str())); }

std::string text_of(Widget box) {
    Widget t = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);
    char *v = XmTextGetString(t);
    std::string s = v != nullptr ? v : "";
    XtFree(v);
    return s;
}

Widget parent() { return toplevel; }

}  // namespace

Widget pane_question(const char *name, const std::string &title, const std::string &question,
                     std::function<void()> yes) {
    Widget dialog = tkQuestionBox(name, title, question, "Yes", "No");
    // OK returns yes without running it; ok_pressed calls it once the dialog has gone. An empty
    // yes, like No, just closes the dialog.
    return ask(dialog, new Buttons{[yes = std::move(yes)](Widget) { return yes; }, nullptr});
}

void pane_confirm(const std::string &title, const std::string &question,
                  std::function<void()> act) {
    // With prompting on, act runs after this function has returned, or not at all if the answer is
    // No, so it must not hold references to the caller's locals. With prompting off it runs before
    // the return and must not be empty.
    if (app_data.prompt)
        pane_question("verify", title, question, std::move(act));
    else
        act();
}

Widget pane_prompt(const char *name, const std::string &title, const std::string &label,
                   const std::string &initial, std::function<void(const std::string &)> answer,
                   std::function<void()> cancel) {
    Widget dialog = XmCreatePromptDialog(parent(), const_cast<char *>(name), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    // An empty label leaves the prompt's default label in place.
    if (!label.empty()) {
        XmString l = xs(label);
        XtVaSetValues(dialog, XmNselectionLabelString, l, nullptr);
        XmStringFree(l);
    }
    XmTextSetString(XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT),
                    const_cast<char *>(initial.c_str()));
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    // The text is captured at the moment OK is pressed, while the field still exists, and
    // delivered after the dialog has closed. Without an answer function OK only closes.
    auto read = [answer = std::move(answer)](Widget w) -> std::function<void()> {
        if (!answer) return nullptr;
        return [answer, text = text_of(w)] { answer(text); };
    };
    return ask(dialog, new Buttons{std::move(read), std::move(cancel)});
}

Widget pane_choice(const char *name, const std::string &title, const std::string &label,
                   const std::vector<std::string> &entries, bool must_match,
                   std::function<void(const std::string &, bool)> answer) {
    Widget dialog = XmCreateSelectionDialog(parent(), const_cast<char *>(name), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    XmString l = xs(label);
    XtVaSetValues(dialog, XmNlistLabelString, l, nullptr);
    XmStringFree(l);
    std::vector<XmString> items;
    for (const std::string &e : entries) items.push_back(xs(e));
    // At most nine lines show; more scroll.
    int shown = std::max(1, std::min(static_cast<int>(items.size()), 9));
    // The visible count must be positive, hence the lower bound: no entries give 1, five give 5
    // and twenty give 9. An empty list is passed as null with a count of 0.
    XtVaSetValues(dialog, XmNlistItems, items.empty() ? nullptr : items.data(), XmNlistItemCount,
                  static_cast<int>(items.size()), XmNlistVisibleItemCount, shown, nullptr);
    // The list has made its own copies by now.
    for (XmString s : items) XmStringFree(s);
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_APPLY_BUTTON));
    // entries is copied into the function because the caller's vector may be gone when OK is
    // pressed. The match is exact and does not keep the dialog open: with entries "a" and "b" and
    // the text "c", answer gets "c" with false if must_match is set, otherwise with true.
    auto read = [answer = std::move(answer), entries,
                 must_match](Widget w) -> std::function<void()> {
        if (!answer) return nullptr;
        std::string text = text_of(w);
        bool matched =
            !must_match || std::find(entries.begin(), entries.end(), text) != entries.end();
        return [answer, text, matched] { answer(text, matched); };
    };
    return ask(dialog, new Buttons{std::move(read), nullptr});
}

// No OK callback is passed, so the button simply closes the dialog.
Widget pane_information(const char *name, const std::string &title, const std::string &text) {
    return tkInformationDialogue(parent(), name, title, text);
}
