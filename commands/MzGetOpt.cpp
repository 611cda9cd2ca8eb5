/*
 * Walks the argument vector one option per next() call, with _index on the next unread word and
 * _group on the unread letters of the current one. A list option only marks where its words start;
 * the caller then takes them with list(), or with listCursor() and resume(), and otherwise the
 * following next() skips them. Values, operands and signed words point into argv, which must
 * outlive the parser, while list() hands out copies.
 */
#include "commands/MzGetOpt.h"

#include <cstdlib>
#include <cstring>

MzGetOpt::MzGetOpt(int argc, char **argv, const char *letters)
    : _argc(argc), _argv(argv), _letters(letters ? letters : "") {}

// The markers and the null character are refused first: strchr would find them in the letters
// string too, and for the null character p[1] would lie behind its end.
char MzGetOpt::kind(char c) const {
    if (c == ':' || c == '*' || c == '#' || c == '\0') return 0;
    const char *p = strchr(_letters, c);
    if (p == nullptr) return 0;
    return p[1] == ':' ? ':' : p[1] == '*' ? '*' : p[1] == '#' ? '#' : '.';
}

void MzGetOpt::skipList() {
    if (!_list_pending) return;
    _list_pending = false;
    while (_index < _argc && _argv[_index] != nullptr && _argv[_index][0] != '-') _index++;
}

// Clearing the mark stops next() from skipping the list, so words the caller's cursor did not pass
// are read as ordinary words.
char **MzGetOpt::listCursor() {
    _list_pending = false;
    return _list_start >= 0 ? _argv + _list_start : _argv + _index;
}

// A cursor behind the current position or past the end is ignored, so parsing never goes
// backwards.
void MzGetOpt::resume(char **cursor) {
    if (cursor == nullptr) return;
    int at = int(cursor - _argv);
    if (at >= _index && at <= _argc) _index = at;
}

char **MzGetOpt::list() {
    int start = _list_start >= 0 ? _list_start : _index;
    int end = start;
    while (end < _argc && _argv[end] != nullptr && _argv[end][0] != '-') end++;
    // calloc zeroes the extra slot and the unfilled ones, so freelist can also release a
    // half-filled list.
    char **out = static_cast<char **>(calloc(size_t(end - start + 1), sizeof(char *)));
    if (out == nullptr) return nullptr;
    for (int i = start; i < end; i++) {
        out[i - start] = strdup(_argv[i]);
        if (out[i - start] == nullptr) {
            freelist(out);
            return nullptr;
        }
    }
    if (_list_pending) {
        _list_pending = false;
        if (end > _index) _index = end;
    }
    return out;
}

void MzGetOpt::freelist(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p; p++) free(*p);
    free(list);
}

int MzGetOpt::next() {
    skipList();
    _value = nullptr;
    _list_start = -1;
    while (true) {
        if (_group != nullptr && *_group != '\0') {
            char c = *_group++;
            // The unsigned cast keeps letters from turning negative and colliding with the result
            // codes.
            _letter = static_cast<unsigned char>(c);
            char k = kind(c);
            if (k == 0) return UNKNOWN;
            if (k == ':') {
                if (*_group != '\0') {
                    _value = _group;
                } else if (_index < _argc && _argv[_index] != nullptr) {
                    // The next word is taken even if it begins with a dash: "-X -l" gives X the
                    // value "-l".
                    _value = _argv[_index++];
                } else {
                    _group = nullptr;
                    return MISSING;
                }
                _group = nullptr;
            } else if (k == '#') {
                _signed.clear();
                if (*_group != '\0') {
                    _signed.push_back(const_cast<char *>(_group));
                } else if (_index < _argc && _argv[_index] != nullptr) {
                    char *w = _argv[_index];
                    // "-n" is the next option; "-", "-30" or "-nodeA" a signed word.
                    bool option = w[0] == '-' && w[1] != '\0' && w[2] == '\0' && kind(w[1]) != 0;
                    if (!option) {
                        _signed.push_back(w);
                        _index++;
                    }
                }
                while (_index < _argc && _argv[_index] != nullptr && _argv[_index][0] != '-')
                    _signed.push_back(_argv[_index++]);
                _group = nullptr;
            } else if (k == '*') {
                // The words of the list follow the letter's word.
                _group = nullptr;
                _list_start = _index;
                _list_pending = true;
            }
            return _letter;
        }
        _group = nullptr;
        if (_index >= _argc || _argv[_index] == nullptr) return END;
        char *w = _argv[_index++];
        if (_no_more_options || w[0] != '-' || w[1] == '\0') {
            _operands.push_back(w);
            continue;
        }
        if (strcmp(w, "--") == 0) {
            _no_more_options = true;
            continue;
        }
        _group = w + 1;
    }
}
