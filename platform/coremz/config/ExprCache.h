// Parsed right-hand sides kept by their name and text, so that an
// expression evaluated against many machines (a step's REQUIREMENTS and
// PREFERENCES, a machine's START) is parsed once and its token list
// evaluated for each of them.
//
// A parsed expression depends on nothing but its name and its text: names
// are resolved only when it is evaluated, so a machine update or a new
// configuration never makes a kept expression wrong; a changed text is a
// different key. Texts that do not parse are not kept: each call scans them
// again (and logs why, as scan_rhs does), so a bad expression is reported
// every time it is used.
//
// The cache is bounded: when it holds too many expressions it forgets them
// all; an expression a caller still holds lives on until the caller lets
// it go. Safe for use by several threads at once.
#ifndef COREMZ_EXPRCACHE_H
#define COREMZ_EXPRCACHE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "coremz/config/Expr.h"

using ParsedExpr = std::shared_ptr<const EXPR>;

class ExprCache {
  public:
    explicit ExprCache(size_t capacity = 4096) : _capacity(capacity ? capacity : 1) {}
    ExprCache(const ExprCache &) = delete;
    ExprCache &operator=(const ExprCache &) = delete;

    // The parse of text as the right-hand side of a statement named name
    // (as scan_rhs), or null when it does not parse.
    ParsedExpr rhs(const char *name, const char *text);

    size_t size();
    void clear();
    // Scans made since the cache was made (for the tests).
    size_t scans();

    // The process's cache.
    static ExprCache &shared();

  private:
    std::mutex _mu;
    std::unordered_map<std::string, ParsedExpr> _kept;
    size_t _capacity;
    size_t _scans = 0;
};

// ExprCache::shared().rhs(name, text), through a front of the last texts
// this thread parsed: most callers meet one of a few texts over and over (a
// cycle's steps, the steps of one job the same), and a text in the front
// costs a comparison with those kept, not the shared cache's key, hash and
// lock. Texts that do not parse are never kept, so each call scans (and
// logs) them again.
ParsedExpr cached_rhs(const char *name, const char *text);

// The front of the calling thread, for the tests: the texts it holds.
size_t cached_rhs_front_size();

#endif
