#include "miroz_monitor/lists.h"

#include <Xm/List.h>
#include <Xm/ScrollBar.h>
#include <Xm/Xm.h>

#include "miroz_monitor/xldprintf.h"

namespace {

std::string first_word(const std::string &line) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = line.find(' ', b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::vector<std::string> item_texts(XmStringTable items, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        char *t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        out.push_back(t != nullptr ? t : "");
        XtFree(t);
    }
    return out;
}

std::vector<std::string> selected_texts(Widget list) {
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &count, nullptr);
    return item_texts(items, count);
}

}  // namespace

std::vector<int> reselect(const std::vector<std::string> &selected,
                          const std::vector<std::string> &lines) {
    std::vector<int> out;
    for (const std::string &s : selected) {
        std::string word = first_word(s);
        if (word.empty()) continue;
        for (size_t i = 0; i < lines.size(); i++)
            if (first_word(lines[i]) == word) {
                out.push_back(static_cast<int>(i));
                break;
            }
    }
    return out;
}

int refill_top(int old_top, int visible, int new_count) {
    if (new_count >= old_top) return old_top;
    int top = new_count - visible;
    return top > 0 ? top : 0;
}

std::vector<int> selected_indexes(const std::vector<std::string> &selected,
                                  const std::vector<std::string> &lines, bool &found) {
    std::vector<int> out;
    found = true;
    for (const std::string &s : selected) {
        size_t i = 0;
        while (i < lines.size() && lines[i] != s) i++;
        if (i == lines.size()) {
            found = false;
            break;
        }
        out.push_back(static_cast<int>(i));
    }
    return out;
}

void tkListRefresh(Widget list, const std::vector<std::string> &lines) {
    std::vector<std::string> was = selected_texts(list);
    int top = 0, visible = 0;
    Widget bar = nullptr;
    XtVaGetValues(XtParent(list), XmNverticalScrollBar, &bar, nullptr);
    if (bar != nullptr) XtVaGetValues(bar, XmNvalue, &top, XmNsliderSize, &visible, nullptr);
    std::vector<XmString> items;
    for (const std::string &l : lines)
        items.push_back(XmStringCreateLocalized(const_cast<char *>(l.c_str())));
    std::vector<XmString> again;
    for (int i : reselect(was, lines)) again.push_back(items[static_cast<size_t>(i)]);
    XmListDeleteAllItems(list);
    XmListAddItemsUnselected(list, items.data(), static_cast<int>(items.size()), 1);
    XtVaSetValues(list, XmNselectedItems, again.data(), XmNselectedItemCount,
                  static_cast<int>(again.size()), nullptr);
    int new_top = refill_top(top, visible, static_cast<int>(lines.size()));
    if (!lines.empty()) XmListSetPos(list, new_top + 1);
    for (XmString s : items) XmStringFree(s);
}

std::vector<int> tkGetSelectedItems(Widget list, const std::vector<std::string> &lines) {
    bool found = true;
    std::vector<int> out = selected_indexes(selected_texts(list), lines, found);
    // Its own number: 117 is the message of a missing /dev/null.
    if (!found)
        xmiroz_dprintf_nls(MSG_NLS, 33, 340, "2539-001 Cannot not find the selected items\n");
    return out;
}

void tkListSelectAll(Widget list) {
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, count, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }
