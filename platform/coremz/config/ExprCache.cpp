#include "coremz/config/ExprCache.h"

#include <cstring>
#include <string_view>

namespace {

struct ExprDeleter {
    void operator()(const EXPR *e) const { free_expr(const_cast<EXPR *>(e)); }
};

}  // namespace

ParsedExpr ExprCache::rhs(const char *name, const char *text) {
    if (text == nullptr) {
        scan_rhs(name, text);  // refuses it, with its log line
        return ParsedExpr();
    }
    if (name == nullptr) name = "";
    // The name and the text, apart by a character neither can hold.
    std::string key;
    const size_t nl = std::strlen(name), tl = std::strlen(text);
    key.reserve(nl + 1 + tl);
    key.append(name, nl).push_back('\0');
    key.append(text, tl);
    {
        std::lock_guard<std::mutex> lk(_mu);
        auto it = _kept.find(key);
        if (it != _kept.end()) return it->second;
    }
    // Scanned outside the lock: a scan may log, and two threads that miss
    // the same key at once each make a parse, the first one kept.
    EXPR *e = scan_rhs(name, text);
    std::lock_guard<std::mutex> lk(_mu);
    _scans++;
    if (e == nullptr) return ParsedExpr();
    ParsedExpr made(e, ExprDeleter());
    auto it = _kept.find(key);
    if (it != _kept.end()) return it->second;
    if (_kept.size() >= _capacity) _kept.clear();
    _kept.emplace(std::move(key), made);
    return made;
}

size_t ExprCache::size() {
    std::lock_guard<std::mutex> lk(_mu);
    return _kept.size();
}

void ExprCache::clear() {
    std::lock_guard<std::mutex> lk(_mu);
    _kept.clear();
}

size_t ExprCache::scans() {
    std::lock_guard<std::mutex> lk(_mu);
    return _scans;
}

ExprCache &ExprCache::shared() {
    // Never destroyed: threads may still evaluate while the process exits.
    static ExprCache *cache = new ExprCache;
    return *cache;
}

namespace {

// The last texts parsed on one thread, by name and text; the oldest goes
// when a new one comes. A kept parse never becomes wrong (it depends on
// its name and text alone), so the front needs no invalidation.
class RecentParses {
  public:
    ParsedExpr of(const char *name, const char *text) {
        const std::string_view n(name), t(text);
        for (const Kept &k : _kept)
            if (k.expr != nullptr && k.text == t && k.name == n) return k.expr;
        ParsedExpr e = ExprCache::shared().rhs(name, text);
        if (e != nullptr) {
            Kept &k = _kept[_next++ % KEPT];
            k.name.assign(n);
            k.text.assign(t);
            k.expr = e;
        }
        return e;
    }
    size_t size() const {
        size_t n = 0;
        for (const Kept &k : _kept) n += k.expr != nullptr ? 1 : 0;
        return n;
    }

  private:
    // Eight for each of the texts a cycle reads per step (REQUIREMENTS,
    // PREFERENCES) and the machines' START.
    static constexpr unsigned KEPT = 24;
    struct Kept {
        std::string name;
        std::string text;
        ParsedExpr expr;
    };
    Kept _kept[KEPT];
    unsigned _next = 0;
};

RecentParses &recent_parses() {
    thread_local RecentParses parses;
    return parses;
}

}  // namespace

ParsedExpr cached_rhs(const char *name, const char *text) {
    if (text == nullptr) return ExprCache::shared().rhs(name, text);
    return recent_parses().of(name != nullptr ? name : "", text);
}

size_t cached_rhs_front_size() { return recent_parses().size(); }
