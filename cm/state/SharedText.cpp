#include "cm/state/SharedText.h"

#include <string_view>
#include <unordered_map>

namespace {

// The texts kept on one thread, by their bytes (the keys look into the
// texts themselves). A cycle meets a few texts per shape; past this many
// the pool starts again, and the texts still held live on with them.
constexpr size_t KEPT_AT_MOST = 4096;

using Pool = std::unordered_map<std::string_view, std::shared_ptr<const string>>;

Pool &pool() {
    static thread_local Pool kept;
    return kept;
}

std::string_view view_of(const string &s) {
    return std::string_view(s.data(), static_cast<size_t>(s.length()));
}

}  // namespace

const string &SharedText::empty_text() {
    static const string empty;
    return empty;
}

void SharedText::intern(const string &s) {
    if (s.empty()) {
        _text = nullptr;
        return;
    }
    if (_text != nullptr && *_text == s) return;
    Pool &kept = pool();
    if (auto it = kept.find(view_of(s)); it != kept.end()) {
        _text = it->second;
        return;
    }
    if (kept.size() >= KEPT_AT_MOST) kept.clear();
    _text = std::make_shared<const string>(s);
    kept.emplace(view_of(*_text), _text);
}
