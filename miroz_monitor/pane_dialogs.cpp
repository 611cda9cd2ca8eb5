#include "miroz_monitor/pane_dialogs.h"

#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <algorithm>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"

namespace {

struct Held {
    std::function<void()> yes, cancel;
    std::function<void(const std::string &)> answer;
    std::function<void(const std::string &, bool)> choice;
    std::vector<std::string> entries;
    bool must_match = false;
};

void destroyed(Widget, XtPointer client, XtPointer) { delete static_cast<Held *>(client); }
void close_dialog(Widget w) { XtDestroyWidget(XtParent(w)); }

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
    Widget dialog = XmCreateQuestionDialog(parent(), const_cast<char *>(name), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    XmString q = xs(question), y = xs("Yes"), n = xs("No");
    XtVaSetValues(dialog, XmNmessageString, q, XmNokLabelString, y, XmNcancelLabelString, n,
                  nullptr);
    XmStringFree(q);
    XmStringFree(y);
    XmStringFree(n);
    XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    auto *h = new Held;
    h->yes = std::move(yes);
    XtAddCallback(dialog, XmNdestroyCallback, destroyed, h);
    XtAddCallback(
        dialog, XmNokCallback,
        [](Widget w, XtPointer c, XtPointer) {
            auto yes = static_cast<Held *>(c)->yes;
            close_dialog(w);
            if (yes) yes();
        },
        h);
    XtAddCallback(
        dialog, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { close_dialog(w); },
        nullptr);
    XtManageChild(dialog);
    return dialog;
}

Widget pane_prompt(const char *name, const std::string &title, const std::string &label,
                   const std::string &initial, std::function<void(const std::string &)> answer,
                   std::function<void()> cancel) {
    Widget dialog = XmCreatePromptDialog(parent(), const_cast<char *>(name), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    if (!label.empty()) {
        XmString l = xs(label);
        XtVaSetValues(dialog, XmNselectionLabelString, l, nullptr);
        XmStringFree(l);
    }
    XmTextSetString(XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT),
                    const_cast<char *>(initial.c_str()));
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    auto *h = new Held;
    h->answer = std::move(answer);
    h->cancel = std::move(cancel);
    XtAddCallback(dialog, XmNdestroyCallback, destroyed, h);
    XtAddCallback(
        dialog, XmNokCallback,
        [](Widget w, XtPointer c, XtPointer) {
            auto answer = static_cast<Held *>(c)->answer;
            std::string text = text_of(w);
            close_dialog(w);
            if (answer) answer(text);
        },
        h);
    XtAddCallback(
        dialog, XmNcancelCallback,
        [](Widget w, XtPointer c, XtPointer) {
            auto cancel = static_cast<Held *>(c)->cancel;
            close_dialog(w);
            if (cancel) cancel();
        },
        h);
    XtManageChild(dialog);
    return dialog;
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
    XtVaSetValues(dialog, XmNlistItems, items.empty() ? nullptr : items.data(), XmNlistItemCount,
                  static_cast<int>(items.size()), XmNlistVisibleItemCount, shown, nullptr);
    for (XmString s : items) XmStringFree(s);
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_APPLY_BUTTON));
    auto *h = new Held;
    h->choice = std::move(answer);
    h->entries = entries;
    h->must_match = must_match;
    XtAddCallback(dialog, XmNdestroyCallback, destroyed, h);
    XtAddCallback(
        dialog, XmNokCallback,
        [](Widget w, XtPointer c, XtPointer) {
            Held *h = static_cast<Held *>(c);
            std::string text = text_of(w);
            bool matched = true;
            if (h->must_match) {
                matched = false;
                for (const std::string &e : h->entries)
                    if (e == text) matched = true;
            }
            auto choice = h->choice;
            close_dialog(w);
            if (choice) choice(text, matched);
        },
        h);
    XtAddCallback(
        dialog, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { close_dialog(w); },
        nullptr);
    XtManageChild(dialog);
    return dialog;
}

Widget pane_information(const char *name, const std::string &title, const std::string &text) {
    return tkInformationDialogue(parent(), name, title, text);
}
