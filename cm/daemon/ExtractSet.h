// Reads the members of a set-valued statement one at a time, as texts.
#ifndef CM_EXTRACTSET_H
#define CM_EXTRACTSET_H

struct CONTEXT;
struct ELEM;

class ExtractSet {
  public:
    ExtractSet() {}
    ~ExtractSet();
    ExtractSet(const ExtractSet &) = delete;
    ExtractSet &operator=(const ExtractSet &) = delete;

    // Evaluates the statement named expression in context and stands at
    // the first member of its value: 0, or -1 when it has no value or the
    // value is not a set (the record is then empty).
    int find_set(const char *expression, CONTEXT *context);
    // The next member as a new text the caller frees with delete[]; null
    // at the end, and at a member that is neither a string nor a number
    // (which ends the walk there).
    char *find_next();

  private:
    ELEM *element = nullptr;  // owned
    int index = -1;
};

#endif
