// Owning references to GLib objects: the holder gives its reference back
// when it goes, on every path out, so no unref is written by hand.
//
//   GObjectPtr<WebKitSettings> settings(webkit_settings_new());   // adopts the new reference
//   auto context = GObjectPtr<JSCContext>(ref_object(jsc_value_get_context(value)));  // takes one of its own
#pragma once

#include <memory>

namespace platform::shell {

struct GObjectUnref {
    void operator()(void *object) const;  // g_object_unref
};

// Holds one reference to a GObject (or anything derived from it).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A new reference to an object held elsewhere (g_object_ref).
void *ref_gobject(void *object);
template <class T>
T *ref_object(T *object) {
    return static_cast<T *>(ref_gobject(object));
}

// Holds a GLib value released by `Release` (g_free, g_uri_unref, …).
template <class T, void (*Release)(T *)>
struct GReleaser {
    void operator()(T *value) const { Release(value); }
};
template <class T, void (*Release)(T *)>
using GOwned = std::unique_ptr<T, GReleaser<T, Release>>;

}  // namespace platform::shell
