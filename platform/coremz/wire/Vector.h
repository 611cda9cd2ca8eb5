// A SimpleVector that can be routed on an XDR stream. The record is the
// element count, the growth increment, then the elements in index order:
// integers as XDR words (64-bit values as two words), strings through the
// stream's string routing, objects (and objects pointed to) through their own
// route(MzStream&).
//
// Decoding never trusts the received count: a negative count fails before
// the increment is read, and a count larger than the stream can still hold
// (at the smallest encoded size of one element) fails before anything is
// allocated. A received increment is taken only up to maxIncrement (no
// sender uses more than a few); a larger or negative one leaves the
// receiver's own, so that a later insert cannot be made to allocate without
// bound.
//
// Decoding a vector of object pointers (other than C texts) creates the objects: through the
// pointed type's static route_decode(MzStream&, T*&) when it has one, else
// with its default constructor, then routes each one. The caller owns the
// objects afterwards. When an element fails, the objects this decode created
// are deleted and their slots set to null.
#ifndef COREMZ_VECTOR_H
#define COREMZ_VECTOR_H

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "coremz/wire/MzStream.h"
#include "util/SimpleVector.h"

template <class T>
class Vector : public SimpleVector<T> {
  public:
    explicit Vector(int initial = 0, int inc = 5) : SimpleVector<T>(initial, inc) {}
    // Assigning a braced list replaces the elements by its items. (No
    // constructor takes a list: Vector<T> v{initial, inc} keeps meaning
    // the sizes.)
    Vector &operator=(std::initializer_list<T> items) {
        this->clear();
        for (const T &v : items) this->insert(v);
        return *this;
    }

    int route(MzStream &s) override {
        if (!route_size(s)) return 0;
        if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, char *>) {
            return routePointers(s);
        } else {
            for (int i = 0; i < this->count; i++)
                if (!routeValue(s, this->data[i])) return 0;
            return 1;
        }
    }

    static constexpr int maxIncrement = 1024;

    // Routes the count and the increment. Decoding replaces the storage by
    // exactly count fresh elements and takes the received increment when it
    // is in 0..maxIncrement.
    int route_size(MzStream &s) {
        int n = this->count;
        if (!s.route(n)) return 0;
        if (n < 0) return 0;
        if (s.isDecoding()) {
            // The increment and n elements must still be in the stream.
            if (!s.canHold(4 + static_cast<uint64_t>(n) * minEncodedSize)) return 0;
            this->clear();
            if (n > 0) {
                this->data = SimpleVector<T>::allocate(n);
                this->capacity = n;
                this->count = n;
            }
        }
        int inc = this->increment;
        if (!s.route(inc)) return 0;
        if (s.isDecoding() && inc >= 0 && inc <= maxIncrement) this->increment = inc;
        return 1;
    }

  private:
    static constexpr uint64_t minEncodedSize = sizeof(T) == 8 && std::is_integral_v<T> ? 8 : 4;

    // Plain values, strings and C texts go through the stream itself.
    template <class U>
    static constexpr bool canRouteDirectly() {
        return requires(MzStream & s, U & u) { s.route(u); };
    }

    static int routeValue(MzStream &s, T &v) {
        if constexpr (canRouteDirectly<T>())
            return s.route(v);
        else if constexpr (requires { v.route(s); })
            return v.route(s) ? 1 : 0;
        else
            return 0;  // an element type with no routed form
    }

    int routePointers(MzStream &s) {
        typedef std::remove_pointer_t<T> U;
        if (!s.isDecoding()) {
            for (int i = 0; i < this->count; i++) {
                T p = this->data[i];
                if (p == nullptr) {
                    if (s.isFreeing()) continue;
                    return 0;
                }
                if constexpr (requires { p->route(s); }) {
                    if (!p->route(s)) return 0;
                } else {
                    return 0;
                }
            }
            return 1;
        }
        for (int i = 0; i < this->count; i++) {
            T &slot = this->data[i];
            int ok = 0;
            if constexpr (requires { U::route_decode(s, slot); }) {
                ok = U::route_decode(s, slot) && slot != nullptr;
            } else if constexpr (std::is_default_constructible_v<U> && !std::is_abstract_v<U> &&
                                 requires(U * o) { o->route(s); }) {
                slot = new U();
                ok = slot->route(s) ? 1 : 0;
            }
            if (!ok) {
                for (int j = 0; j <= i; j++) {
                    delete this->data[j];
                    this->data[j] = nullptr;
                }
                return 0;
            }
        }
        return 1;
    }
};

#endif
