#pragma once
// Owning holders for what GLib hands out: a GObject reference, a GVariant
// reference and memory the receiver must g_free. Each releases what it holds
// exactly once, on every path out of the scope. The header needs no GLib
// header, so that class members can be holders over forward-declared types.
#include <memory>

typedef struct _GVariant GVariant;
typedef struct _GUri GUri;

namespace tovren {

struct GObjectRelease {
    void operator()(void* object) const;  // g_object_unref
};

struct GVariantRelease {
    void operator()(GVariant* value) const;  // g_variant_unref
};

struct GUriRelease {
    void operator()(GUri* uri) const;  // g_uri_unref
};

struct GMemoryRelease {
    void operator()(void* memory) const;  // g_free
};

// Adopts a reference the caller owns: GObjectPtr<GMenu> menu(g_menu_new()).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

// g_object_ref; nothing for nullptr.
void* addObjectReference(void* object);

// A reference of its own to an object someone else holds.
template <class T>
GObjectPtr<T> retained(T* object) {
    return GObjectPtr<T>(static_cast<T*>(addObjectReference(object)));
}

// Adopts a GVariant reference the caller owns (sunk or returned full).
using GVariantPtr = std::unique_ptr<GVariant, GVariantRelease>;

// Adopts a parsed URI: GUriPtr uri(g_uri_parse(...)).
using GUriPtr = std::unique_ptr<GUri, GUriRelease>;

// Adopts text or memory the caller must g_free.
using GCharPtr = std::unique_ptr<char, GMemoryRelease>;

}  // namespace tovren
