// Test helper: installs a default printer that keeps its lines, and puts the
// previous one back when it goes.
#ifndef COREMZ_LOGCAPTURE_TESTUTIL_H
#define COREMZ_LOGCAPTURE_TESTUTIL_H

#include <mutex>
#include <string>
#include <vector>

#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

// Gathers text sent to the default printer into a list that a test can query. The printer's sink
// strips the time stamp and appends to this object's list under its mutex, and the queries search
// a copy of that list. Overlapping captures must end in reverse order, since each restores the
// printer it found.
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags) : _saved(Printer::defPrinter()) {
        _printer = new Printer(new Sink(this), flags);
        Printer::setDefPrinter(_printer);
    }
    ~LogCapture() {
        // Restored before the delete, so the default never points at a freed printer.
        Printer::setDefPrinter(_saved);
        delete _printer;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines so far, without their time-stamp header.
    std::vector<std::string> lines() {
        // The copy is made under the lock, so callers can walk it while other threads print.
        std::lock_guard<std::mutex> l(_m);
        return _lines;
    }
    bool contains(const std::string &line) {
        for (const std::string &s : lines())
            if (s == line) return true;
        return false;
    }
    // Whether a line holds part, and how many do.
    bool hasLineWith(const std::string &part) { return countLinesWith(part) > 0; }
    int countLinesWith(const std::string &part) {
        int n = 0;
        for (const std::string &s : lines())
            if (s.find(part) != std::string::npos) n++;
        return n;
    }

  private:
    class Sink : public PrinterObj {
      public:
        explicit Sink(LogCapture *owner) : _owner(owner) {}
        int open(const char *) override { return 0; }
        int writeText(string *text) override {
            // Taken before text is freed and the header cut: a 20-character line with a header
            // stores 5 characters but returns 20.
            int n = text->length();
            std::string s = text->data();
            delete text;
            // "MM/DD HH:MM:SS " header
            if (s.size() >= 15 && s[2] == '/' && s[5] == ' ') s = s.substr(15);
            std::lock_guard<std::mutex> l(_owner->_m);
            _owner->_lines.push_back(s);
            return n;
        }
        int dcopy(const char *) override { return -1; }
        const string &getName() override { return _name; }

      private:
        LogCapture *_owner;
        string _name{"capture"};
    };

    Printer *_saved;
    Printer *_printer;
    std::mutex _m;
    std::vector<std::string> _lines;
};

#endif
