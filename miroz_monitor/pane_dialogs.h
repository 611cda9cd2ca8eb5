// The panes' questions and prompts. What an action acts on (the chosen
// steps or machines) travels with the dialog, so that a refresh while it is
// open cannot turn the answer to other records.
#ifndef MIROZ_MONITOR_PANE_DIALOGS_H
#define MIROZ_MONITOR_PANE_DIALOGS_H

#include <X11/Intrinsic.h>

#include <functional>
#include <string>
#include <vector>

// A question dialog named name over the main shell; Yes runs yes.
Widget pane_question(const char *name, const std::string &title, const std::string &question,
                     std::function<void()> yes);
// The question dialog named "verify" when the prompt resource is on, its
// Yes running act; with the resource off act runs at once.
void pane_confirm(const std::string &title, const std::string &question, std::function<void()> act);
// A text prompt named name; OK hands the text to answer, Cancel runs
// cancel (when given).
Widget pane_prompt(const char *name, const std::string &title, const std::string &label,
                   const std::string &initial, std::function<void(const std::string &)> answer,
                   std::function<void()> cancel = nullptr);
// A choice box named name: the entries in a list and a text field; OK hands
// the text to answer, with matched false when must_match is set and the
// text is none of the entries.
Widget pane_choice(const char *name, const std::string &title, const std::string &label,
                   const std::vector<std::string> &entries, bool must_match,
                   std::function<void(const std::string &, bool matched)> answer);
// An information dialog named name.
Widget pane_information(const char *name, const std::string &title, const std::string &text);

#endif
