#include "platform/shell/gobject_ptr.h"

#include <glib-object.h>

namespace platform::shell {

void GObjectUnref::operator()(void *object) const {
    if (object) g_object_unref(object);
}

void *ref_gobject(void *object) { return object ? g_object_ref(object) : nullptr; }

}  // namespace platform::shell
