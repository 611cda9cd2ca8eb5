/*
 * Tracks how much of each consumable resource is in use at each MPL, and what tasks or nodes
 * require of it. consume and release change the amount at the current MPL together with the usages
 * entry for that id and MPL, which is what lets deleteUsage give back a step's holdings later.
 * getResource and getResourceReq set the MPL on the item they return, and it stays set for later
 * calls that work at the current MPL.
 */
#include "coremz/model/MzResource.h"

#include "coremz/runtime/debug.h"

MzResource::MzResource(const string &name, uint64_t init, int type)
    : initial(init), _resource_type(type), _name(name) {}

// Asking for MPL 3 on a new resource creates levels 0 to 3. The amounts sit behind pointers, so a
// reference returned earlier stays valid when the vector grows.
MzResourceAmount &MzResource::amount(int mpl) {
    if (mpl < 0) mpl = 0;
    while (static_cast<int>(amounts.size()) <= mpl)
        amounts.push_back(std::make_unique<MzResourceAmount>(AMOUNT_USED));
    return *amounts[mpl];
}

uint64_t MzResource::available(int mpl) {
    uint64_t used = amount(mpl).getReal();
    // The values are unsigned, so 4 - 6 would wrap to a huge number; use above the configured
    // amount gives 0.
    return used >= initial ? 0 : initial - used;
}

bool MzResource::fits(uint64_t n, int mpl) { return n <= available(mpl); }

uint64_t MzResource::availableVirtual(int mpl) {
    uint64_t used = amount(mpl).getVirtual();
    return used >= initial ? 0 : initial - used;
}

void MzResource::consume(uint64_t n, const string &id) {
    if (n == 0) return;
    MzResourceAmount &a = current();
    // The limit is not checked here, so callers that must respect it ask fits first.
    a.increaseReal(n, virtual_spaces()->count - 1);
    usages[{std::string(id.data()), mpl_id}] += n;
}

void MzResource::release(uint64_t n, const string &id) {
    auto it = usages.find({std::string(id.data()), mpl_id});
    if (it == usages.end() || n == 0) return;
    // Holding 5 and releasing 8 gives back 5 and removes the entry.
    uint64_t d = n < it->second ? n : it->second;
    current().decreaseReal(d, virtual_spaces()->count - 1);
    it->second -= d;
    if (it->second == 0) usages.erase(it);
}

void MzResource::deleteUsage(const string &id) {
    for (auto it = usages.begin(); it != usages.end();) {
        if (it->first.first == id.data()) {
            // Uses the MPL stored in the entry, since the id may hold amounts at levels other than
            // the current one.
            amount(it->first.second).decreaseReal(it->second, virtual_spaces()->count - 1);
            it = usages.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t MzResource::amountUsedByStep(const string &id) const {
    auto it = usages.find({std::string(id.data()), mpl_id});
    return it == usages.end() ? 0 : it->second;
}

string MzResource::display() {
    string s(_name);
    s += ": ";
    s += static_cast<int64_t>(current().getReal());
    s += "/";
    s += static_cast<int64_t>(initial);
    return s;
}

MzResource *MzResourceSet::add(const string &name, uint64_t initial, int type) {
    for (auto &r : items)
        if (strcasecmpx(r->name().data(), name.data()) == 0) {
            // Amounts in use and recorded usages are kept; only the limit and type change.
            r->initial = initial;
            r->_resource_type = type;
            return r.get();
        }
    items.push_back(std::make_unique<MzResource>(name, initial, type));
    return items.back().get();
}

MzResource *MzResourceSet::getResource(const string &name, int mpl) {
    for (auto &r : items)
        if (strcasecmpx(r->name().data(), name.data()) == 0) {
            r->set_mpl_id(mpl);
            return r.get();
        }
    return nullptr;
}

MzResource *MzResourceSet::getFirstResource(int &cursor) {
    cursor = 0;
    return items.empty() ? nullptr : items[0].get();
}

MzResource *MzResourceSet::getNextResource(int &cursor) {
    cursor++;
    return cursor < 0 || cursor >= count() ? nullptr : items[cursor].get();
}

MzResourceReq::MzResourceReq(const string &name, uint64_t amount, int levels)
    : _name(name), _amount(amount), _levels(levels < 1 ? 1 : levels) {}

void MzResourceReq::set_mpl_id(int mpl) { _mpl_id = mpl < 0 ? 0 : mpl; }

void MzResourceReq::initializeState() {
    for (int i = 0; i < _req_state_v.size(); i++) _req_state_v[i] = REQ_UNRESOLVED;
    saved_state = _req_state_v[_mpl_id];
}

ResourceReqList::ResourceReqList(const ResourceReqList &o) { *this = o; }

ResourceReqList &ResourceReqList::operator=(const ResourceReqList &o) {
    // Without this check, clear() would empty the source as well.
    if (&o == this) return *this;
    items.clear();
    for (auto &r : o.items) {
        // The constructor arguments only satisfy the constructor; the assignment below brings over
        // levels, states and the floating mark.
        auto c = std::make_unique<MzResourceReq>(r->name(), r->amount(), 1);
        *c = *r;
        items.push_back(std::move(c));
    }
    return *this;
}

MzResourceReq *ResourceReqList::add(const string &name, uint64_t amount, int levels) {
    for (auto &r : items)
        if (strcasecmpx(r->name().data(), name.data()) == 0) {
            r->set_amount(amount);
            return r.get();
        }
    items.push_back(std::make_unique<MzResourceReq>(name, amount, levels));
    return items.back().get();
}

MzResourceReq *ResourceReqList::getResourceReq(const string &name, int mpl) {
    for (auto &r : items)
        if (strcasecmpx(r->name().data(), name.data()) == 0) {
            r->set_mpl_id(mpl);
            return r.get();
        }
    return nullptr;
}

bool ResourceReqList::traverse(ResourceReqFunctor &f) {
    for (auto &r : items)
        if (!f(r.get())) return false;
    return true;
}
