// Ownership of GMime's reference-counted objects: a unique_ptr that drops
// its reference when it goes.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tidepost::mail::wire {

struct Unref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

}  // namespace tidepost::mail::wire
