/*
 * Keeps a Motif list widget in step with a vector of lines while changing as few of its items as
 * it can. tkListRefresh notes the selection and the scroll position, lets list_edits compare the
 * lines it showed last with the new ones, applies the edits, and then restores the selection
 * through reselect and the position through refill_top. The lines last shown are kept for each
 * widget from its first refresh until it is destroyed. The remaining functions turn the selection
 * into indexes of the caller's lines, select or deselect everything, and connect a pane's list and
 * heading. Indexes into lines count from 0, list positions from 1.
 */
#include "miroz_monitor/lists.h"

#include <Xm/List.h>
#include <Xm/ScrollBar.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "miroz_monitor/xldprintf.h"

namespace {

// The result points into line, so the string has to outlive it. A blank line gives an empty word,
// which reselect skips.
std::string_view first_word(const std::string &line) {
    std::string_view v(line);
    size_t b = v.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::string_view();
    size_t e = v.find(' ', b);
    return v.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

std::vector<std::string> item_texts(XmStringTable items, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        char *t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        // A text that cannot be read becomes an empty string, so the result keeps one entry per
        // item. The text was allocated by Motif and is freed here.
        out.push_back(t != nullptr ? t : "");
        XtFree(t);
    }
    return out;
}

std::vector<std::string> selected_texts(Widget list) {
    XmStringTable items = nullptr;
    int count = 0;
    // The widget hands out its own array, which must not be freed. The texts are copied at once,
    // because later changes to the list make the array invalid.
    XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &count, nullptr);
    return item_texts(items, count);
}

}  // namespace

// Finds selected lines again by their first word, so that a selection survives when other columns
// of the line have changed. Lines that have gone are skipped, and the result follows the order of
// the selection.
std::vector<int> reselect(const std::vector<std::string> &selected,
                          const std::vector<std::string> &lines) {
    std::vector<int> out;
    if (selected.size() <= 4) {
        for (const std::string &s : selected) {
            std::string_view word = first_word(s);
            if (word.empty()) continue;
            for (size_t i = 0; i < lines.size(); i++)
                if (first_word(lines[i]) == word) {
                    out.push_back(static_cast<int>(i));
                    break;
                }
        }
        return out;
    }
    // Many lines selected (Select All): each line's word is looked at once.
    std::unordered_map<std::string_view, int> first;
    first.reserve(lines.size());
    // emplace keeps the first index of a repeated word, just as the search above stops at the
    // first match. The keys point into lines, which outlives the map.
    for (size_t i = 0; i < lines.size(); i++)
        first.emplace(first_word(lines[i]), static_cast<int>(i));
    for (const std::string &s : selected) {
        std::string_view word = first_word(s);
        if (word.empty()) continue;
        auto it = first.find(word);
        if (it != first.end()) out.push_back(it->second);
    }
    return out;
}

// Keeps the top line unless the list has become shorter than that. With the top at 50 and 20 lines
// visible, 30 new lines give a top of 10, and 15 lines give 0 because they all fit.
int refill_top(int old_top, int visible, int new_count) {
    if (new_count >= old_top) return old_top;
    int top = new_count - visible;
    return top > 0 ? top : 0;
}

// Compares whole lines, unlike reselect, and stops at the first one that is missing. The result
// then holds just the indexes found before it.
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

// Equal lines at both ends are left alone and the middle is compared pairwise. From a b c d to a x
// c d e this gives a replacement of one item at position 2 and an addition of one at position 5.
// Replacements keep the number of items, so later positions stay right, and the one edit that
// changes it comes last.
std::vector<ListEdit> list_edits(const std::vector<std::string> &old_lines,
                                 const std::vector<std::string> &new_lines) {
    // More separate replacements than this cost more in the widget (each
    // one redraws) than making the lines between them again.
    const size_t most_runs = 16;
    size_t o = old_lines.size(), n = new_lines.size();
    size_t head = 0;
    while (head < o && head < n && old_lines[head] == new_lines[head]) head++;
    size_t tail = 0;
    // The limits keep the common end from overlapping the common start: from a a to a, the head
    // takes one line and the tail none, which leaves one line to delete.
    while (tail < o - head && tail < n - head && old_lines[o - 1 - tail] == new_lines[n - 1 - tail])
        tail++;
    size_t old_mid = o - head - tail, new_mid = n - head - tail;
    size_t both = std::min(old_mid, new_mid);
    std::vector<ListEdit> out;
    for (size_t i = head; i < head + both;) {
        if (old_lines[i] == new_lines[i]) {
            i++;
            continue;
        }
        size_t e = i + 1;
        while (e < head + both && old_lines[e] != new_lines[e]) e++;
        int len = static_cast<int>(e - i);
        out.push_back({static_cast<int>(i) + 1, len, len, static_cast<int>(i)});
        i = e;
    }
    if (out.size() > most_runs) {
        // Both numbers are taken before out is replaced, because last refers into it. The single
        // edit reaches from the first changed line to the last one.
        const ListEdit &last = out.back();
        int first = out.front().from;
        int len = last.from + last.add - first;
        out = {{first + 1, len, len, first}};
    }
    // The index just after the paired lines. Only one of the two conditions can hold, as both is
    // the smaller of the two counts.
    int at = static_cast<int>(head + both);
    if (old_mid > both) out.push_back({at + 1, static_cast<int>(old_mid - both), 0, at});
    if (new_mid > both) out.push_back({at + 1, 0, static_cast<int>(new_mid - both), at});
    return out;
}

namespace {

// What each list shows, line by line, as tkListRefresh last left it.
std::unordered_map<Widget, std::vector<std::string>> &shown_lines() {
    static std::unordered_map<Widget, std::vector<std::string>> shown;
    return shown;
}

// A later widget may get the same address, and without this it would be compared with the lines of
// the destroyed one.
void forget_list(Widget list, XtPointer, XtPointer) { shown_lines().erase(list); }

// The item of one line, the same as XmStringCreateLocalized makes. That
// one parses the text character by character for tabs and new lines; a
// line of printable ASCII has neither, so its tag and text components are
// put together directly (a tenth of the time).
XmString list_item(const std::string &line) {
    // The unsigned type makes bytes above 0x7e fail the test, so text outside ASCII also takes the
    // general way.
    for (unsigned char c : line)
        if (c < 0x20 || c > 0x7e) return XmStringCreateLocalized(const_cast<char *>(line.c_str()));
    static char *const tag = const_cast<char *>(XmFONTLIST_DEFAULT_TAG);
    static const unsigned tag_len = static_cast<unsigned>(strlen(tag));
    // The two parts are freed by the call; the joined string belongs to the caller.
    return XmStringConcatAndFree(
        XmStringComponentCreate(XmSTRING_COMPONENT_TAG, tag_len, tag),
        XmStringComponentCreate(XmSTRING_COMPONENT_TEXT, static_cast<unsigned>(line.size()),
                                const_cast<char *>(line.c_str())));
}

// The caller owns the strings and releases them with free_items.
std::vector<XmString> make_items(const std::vector<std::string> &lines, size_t from, size_t count) {
    std::vector<XmString> items;
    items.reserve(count);
    for (size_t i = from; i < from + count; i++) items.push_back(list_item(lines[i]));
    return items;
}

void free_items(const std::vector<XmString> &items) {
    for (XmString s : items) XmStringFree(s);
}

}  // namespace

void tkListRefresh(Widget list, const std::vector<std::string> &lines) {
    std::vector<std::string> was = selected_texts(list);
    int top = 0, visible = 0, count = 0;
    Widget bar = nullptr;
    // The scroll bar belongs to the parent. Without one, top and visible stay 0 and the list is
    // shown from its start.
    XtVaGetValues(XtParent(list), XmNverticalScrollBar, &bar, nullptr);
    if (bar != nullptr) XtVaGetValues(bar, XmNvalue, &top, XmNsliderSize, &visible, nullptr);
    XtVaGetValues(list, XmNitemCount, &count, nullptr);
    auto &shown = shown_lines();
    auto known = shown.find(list);
    std::vector<ListEdit> edits;
    // The remembered lines are used only if the widget still has that many items; a different
    // count means that something else changed the list.
    if (known != shown.end() && known->second.size() == static_cast<size_t>(count)) {
        edits = list_edits(known->second, lines);
    } else {
        // Items put in by someone else: everything is made again.
        if (count > 0) edits.push_back({1, count, 0, 0});
        if (!lines.empty()) edits.push_back({1, 0, static_cast<int>(lines.size()), 0});
    }
    // The selection is set again below only if one of its lines is found. This call leaves it
    // empty otherwise.
    if (!was.empty()) XmListDeselectAllItems(list);
    for (const ListEdit &e : edits) {
        std::vector<XmString> items =
            make_items(lines, static_cast<size_t>(e.from), static_cast<size_t>(e.add));
        if (e.remove == e.add) {
            // Equal counts are replaced in place, so the list does not shrink and grow again.
            XmListReplaceItemsPosUnselected(list, items.data(), e.add, e.pos);
        } else {
            if (e.remove > 0) XmListDeleteItemsPos(list, e.remove, e.pos);
            if (e.add > 0) XmListAddItemsUnselected(list, items.data(), e.add, e.pos);
        }
        // The list keeps its own copies, so these can go as soon as the edit is done.
        free_items(items);
    }
    if (known == shown.end()) {
        // Added on the first refresh only, so the callback is registered once per widget.
        XtAddCallback(list, XmNdestroyCallback, forget_list, nullptr);
        shown[list] = lines;
    } else {
        known->second = lines;
    }
    if (!was.empty()) {
        std::vector<XmString> again;
        for (int i : reselect(was, lines))
            again.push_back(list_item(lines[static_cast<size_t>(i)]));
        if (!again.empty())
            XtVaSetValues(list, XmNselectedItems, again.data(), XmNselectedItemCount,
                          static_cast<int>(again.size()), nullptr);
        free_items(again);
    }
    int new_top = refill_top(top, visible, static_cast<int>(lines.size()));
    // XmListSetPos counts from 1 while the scroll value counts from 0. An empty list has no
    // position to set.
    if (!lines.empty()) XmListSetPos(list, new_top + 1);
}

// The lines have to be those of the last refresh, since the items are compared with them in full.
// When one is missing, a message is written and the indexes found so far are returned.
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
    // The widget's own item array is passed back as the selection, so no strings are made or freed
    // here.
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, count, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

// Either widget may be missing from the form and is then passed back as null. The heading is asked
// for only if there is a label to show it.
void tkListPaneInit(Widget form, const std::function<std::string()> &heading,
                    XtCallbackProc default_action, Widget *list, Widget *header) {
    *list = XtNameToWidget(form, "*list");
    *header = XtNameToWidget(form, "header");
    if (*header != nullptr) {
        std::string h = heading();
        XmString s = XmStringCreateLocalized(const_cast<char *>(h.c_str()));
        XtVaSetValues(*header, XmNlabelString, s, nullptr);
        XmStringFree(s);
    }
    if (*list != nullptr) XtAddCallback(*list, XmNdefaultActionCallback, default_action, nullptr);
}

// The client data carries the choice as a number: 0 selects all lines, any other value deselects
// them.
void tkListSelectChoice(Widget list, XtPointer client) {
    if (list == nullptr) return;
    if (reinterpret_cast<long>(client) == 0)
        tkListSelectAll(list);
    else
        tkListDeselectAll(list);
}
