// Printers: the front end that dprintfx writes through (Printer, MzPrinter)
// and the objects that take its finished lines (PrinterObj and its kinds).
//
// A Printer decides which lines are written: a line is written when one of
// the categories of its mask is among the printer's debug flags. The
// modifiers D_NOHEADER, D_TERMLOG and D_NLS are not categories; a mask with
// no category counts as D_ALWAYS. Each line gets a time-stamp header
// ("MM/DD HH:MM:SS ") unless D_NOHEADER is in the mask; with D_TERMLOG it is
// also echoed to stderr. Lines are formatted completely before they are
// written, under the printer's lock, so lines of several threads never mix.
//
// The in-memory log buffer: when its size is above 0, lines whose
// categories are not among the debug flags but among the buffer flags (by
// default every category) are kept in memory, the newest within the size;
// dumpLogsToFile writes them to the output (for example after a failure).
#ifndef COREMZ_PRINTER_H
#define COREMZ_PRINTER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>

#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

template <class T>
class UiList;

// What a Printer sends its finished lines to.
class PrinterObj {
  public:
    PrinterObj() = default;
    PrinterObj(const PrinterObj &) = delete;
    PrinterObj &operator=(const PrinterObj &) = delete;
    virtual ~PrinterObj();

    // (Re)opens the named destination; 0 on success, -1 on failure.
    virtual int open(const char *name) = 0;
    // Writes text, then deletes it. Returns the bytes written, -1 on failure.
    virtual int writeText(string *text) = 0;
    // Writes the n bytes at text as they stand (the caller keeps them).
    // Returns n, or -1 on failure. Here: a copy given to writeText.
    virtual long write(const char *text, size_t n);
    // Copies the output to the named file; -1 when the kind cannot.
    virtual int dcopy(const char *name) = 0;
    virtual const string &getName() = 0;
    // The open file, or null.
    virtual FILE *get_fp() { return nullptr; }
    // Stops output for good.
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    // Message lists of the printers that keep them; none here does, so
    // these take nothing and print nothing.
    virtual void dequeueMsgList(UiList<string> &) {}
    virtual void printQueues(UiList<string> &) {}
};

// A printer over an open standard-library file. The file is not closed by
// the printer unless the printer opened it itself (open()).
class PrinterToFile : public PrinterObj {
  public:
    // name may be null; lock non-zero serialises writes with an own lock.
    PrinterToFile(FILE *fp, const char *name, int lock);
    ~PrinterToFile() override;

    // Opens name for appending in place of the current file.
    int open(const char *name) override;
    // Writes with "%s" and flushes after every text.
    int writeText(string *text) override;
    // Written and flushed without a copy.
    long write(const char *text, size_t n) override;
    int dcopy(const char *) override { return -1; }
    const string &getName() override { return _name; }
    FILE *get_fp() override { return _fp; }
    void flushPrint() override {}

  protected:
    string _name;
    FILE *_fp;
    bool _owned = false;  // _fp was opened by open()
    std::mutex *_lock;
};

// The printer over standard output ("stdout") that commands print through.
class PrinterToStdout : public PrinterToFile {
  public:
    PrinterToStdout();
    int open(const char *) override { return 0; }
};

// The same over standard error ("stderr").
class PrinterToStderr : public PrinterToFile {
  public:
    PrinterToStderr();
    int open(const char *) override { return 0; }
};

// A daemon's log file. When a line would take the file beyond the maximum
// size, the full log is renamed to "<file>.old" (replacing an older one) and
// a new, empty log is started. With truncate-on-open the file is emptied
// when it is opened, else lines are appended to what it holds. When the
// file cannot be opened lines go to stderr, so that nothing is lost.
class PrinterToLog : public PrinterObj {
  public:
    // max_size in bytes, 0 = no limit. The file is opened at once.
    explicit PrinterToLog(const char *file, long long max_size = 0, int trunc_on_open = 0);
    ~PrinterToLog() override;

    int open(const char *file) override;
    int writeText(string *text) override;
    int dcopy(const char *) override { return -1; }
    const string &getName() override { return _file; }
    FILE *get_fp() override;
    void disablePrint() override;
    void flushPrint() override;

    void setMaxSize(long long max_size);
    long long maxSize();
    void setTruncOnOpen(int trunc_on_open);
    // Bytes in the current log file.
    long long size();

  private:
    int openLocked();
    std::mutex _mu;
    string _file;
    FILE *_fp = nullptr;
    long long _max;
    long long _size = 0;
    int _trunc;
    bool _disabled = false;
};

class Printer {
  public:
    // Takes ownership of out (may be null: the printer writes nothing).
    explicit Printer(PrinterObj *out = nullptr, uint64_t flags = D_ALWAYS);
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;
    virtual ~Printer();

    // The printer dprintfx writes through. Until one is set it is a printer
    // to stderr with D_ALWAYS; after setDefPrinter(NULL) nothing is logged.
    // setDefPrinter does not delete the printer it replaces; once it returns
    // no thread writes through the old one any more.
    static Printer *defPrinter();
    static Printer *getDefPrinter() { return defPrinter(); }
    static void setDefPrinter(Printer *p);

    // Opens the message catalog (see Catalog::open); product names the
    // product the catalog belongs to. Returns 0, or -1 when none was found.
    int catalog(const char *name, const char *product, int flags);
    const string &product() const { return _product; }

    uint64_t debugFlags();
    void setDebugFlags(uint64_t flags);
    // True when a line of mask would be written or buffered.
    bool isSet(uint64_t mask);

    // The in-memory log buffer: size in bytes (0 disables it) and the
    // categories it keeps.
    void setBufferSize(int bytes);
    int bufferSize();
    void setBufferFlags(uint64_t flags);
    // Writes the buffered lines to the output and empties the buffer.
    // 0 on success, -3 when the buffer is disabled, -4 when it is empty, -1
    // when there is no output to write to.
    int dumpLogsToFile();

    // Stops all output for good.
    void disablePrint();
    void flush();
    // The output's open file, or null.
    FILE *get_fp();
    PrinterObj *output() { return _out; }
    // Replaces (and deletes) the output.
    void setOutput(PrinterObj *out);
    // Makes a daemon's log the output: the log file (max_size bytes at most,
    // 0 = no limit; emptied first when trunc_on_open is set) and the log
    // buffer of buffer_size bytes. 0, or -1 when the file cannot be opened
    // (lines then go to stderr).
    int openLog(const char *file, long long max_size, int buffer_size, int trunc_on_open);

    void print(uint64_t mask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void vprint(uint64_t mask, const char *fmt, va_list ap);
    // The n bytes at text as print(mask, "%s", text) would print them when
    // they hold no NUL; written without a copy where no header, buffer or
    // echo to stderr needs one.
    void printText(uint64_t mask, const char *text, size_t n);
    // The catalog form: message number of set, default_fmt when absent.
    void vprintCatalog(uint64_t mask, int set, int number, const char *default_fmt, va_list ap);

    // The time-stamp header of a line, appended to out.
    static void appendHeader(string &out);
    // The categories of mask (modifiers removed; none counts as D_ALWAYS).
    static uint64_t categories(uint64_t mask);

  private:
    enum Route { kDrop, kWrite, kBuffer };
    Route route(uint64_t mask);
    void emit(Route r, uint64_t mask, string *line);
    // The categories a line may be written or buffered for now (caller
    // holds _mu).
    uint64_t routableLocked() const;
    // After a change of what routes (caller holds _mu): when this is the
    // default printer, its categories join the default's quick mask.
    void publishLocked();

    std::mutex _mu;
    PrinterObj *_out;
    uint64_t _flags;
    uint64_t _bufferFlags = D_ALL;
    int _bufferSize = 0;
    long long _buffered = 0;
    std::deque<string> _buffer;
    bool _disabled = false;
    string _product;
};

// The printer the daemons and commands configure from their settings.
class MzPrinter : public Printer {
  public:
    explicit MzPrinter(PrinterObj *out = nullptr, uint64_t flags = D_ALWAYS);

    // Sets the debug flags from a text of category names separated by blanks
    // or commas: the names of debug.h with or without their "D_" prefix, in
    // any case ("D_LOCKING", "locking"), and "all" or "D_ALL" for every
    // category. D_ALWAYS stays on. Returns the number of unknown names, which
    // are ignored.
    int set_debug_flags(const char *text);
    // The mask of a text as above (without D_ALWAYS added).
    static uint64_t parse_debug_flags(const char *text, int *unknown);
};

// The n bytes at text as dprintfx(mask, "%s", text) prints them when they
// hold no NUL, through the default printer; a large text (a listing) is
// written without being copied.
void dprintText(uint64_t mask, const char *text, size_t n);

#endif
