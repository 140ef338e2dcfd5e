/*
 * Keeps the GLib calls behind the holders out of the header; unique_ptr runs its deleter only for
 * a non-null pointer, so an empty holder releases nothing.
 */
#include "platform/GObjectPtr.h"

#include <glib-object.h>

namespace tovren {

void GObjectRelease::operator()(void* object) const { g_object_unref(object); }

void GVariantRelease::operator()(GVariant* value) const { g_variant_unref(value); }

void GUriRelease::operator()(GUri* uri) const {
    if (uri) g_uri_unref(uri);
}

void GMemoryRelease::operator()(void* memory) const { g_free(memory); }

void* addObjectReference(void* object) { return object ? g_object_ref(object) : nullptr; }

}  // namespace tovren
