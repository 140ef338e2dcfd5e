/*
 * Checks the owning holders for GLib objects, variants and strings by watching reference counts
 * and the moment an object dies. Each object test passes a local counter to a weak reference, so a
 * missing release leaves it at 0 while the object is still alive.
 */
#include <gtest/gtest.h>

#include <glib-object.h>

#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

// GObject calls this while the object is being disposed of, so only the counter is touched, not
// the object.
void countFinalized(gpointer data, GObject*) { ++*static_cast<int*>(data); }

// A plain GObject that counts its finalisation into `finalized`.
GObject* watchedObject(int& finalized) {
    // The caller receives the single reference from g_object_new; the weak reference adds none.
    // `finalized` must outlive the object.
    auto* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(object, countFinalized, &finalized);
    return object;
}

TEST(GObjectPtr, ReleasesItsReferenceOnceOnEveryWayOut) {
    int finalized = 0;
    {
        GObjectPtr<GObject> held(watchedObject(finalized));
        EXPECT_EQ(held->ref_count, 1u);
    }
    EXPECT_EQ(finalized, 1);

    // Moved: the new holder releases, the old one does not.
    finalized = 0;
    GObjectPtr<GObject> outer;
    {
        GObjectPtr<GObject> inner(watchedObject(finalized));
        // `inner` is destroyed just after this, and a reference left in it would end the object
        // early.
        outer = std::move(inner);
    }
    EXPECT_EQ(finalized, 0);
    outer.reset();
    EXPECT_EQ(finalized, 1);

    // Released to a caller that takes the reference over.
    finalized = 0;
    GObject* raw = GObjectPtr<GObject>(watchedObject(finalized)).release();
    EXPECT_EQ(finalized, 0);
    g_object_unref(raw);
    EXPECT_EQ(finalized, 1);
}

TEST(GObjectPtr, RetainedTakesAReferenceOfItsOwn) {
    int finalized = 0;
    GObject* owner = watchedObject(finalized);
    {
        // The count goes from 1 to 2 and back to 1 when `second` goes, leaving the owner's
        // reference intact.
        auto second = retained(owner);
        EXPECT_EQ(owner->ref_count, 2u);
    }
    EXPECT_EQ(owner->ref_count, 1u);
    EXPECT_EQ(finalized, 0);
    g_object_unref(owner);
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(retained<GObject>(nullptr), nullptr);
}

TEST(GObjectPtr, VariantAndMemoryHolders) {
    // A new variant is floating; sinking it gives the holder a reference it can rightly drop.
    GVariantPtr value(g_variant_ref_sink(g_variant_new_string("tovren")));
    EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), "tovren");
    GVariantPtr copy(g_variant_ref(value.get()));
    EXPECT_TRUE(g_variant_equal(copy.get(), value.get()));
    GCharPtr text(g_strdup_printf("%s-%d", "tab", 3));
    EXPECT_STREQ(text.get(), "tab-3");
    GCharPtr none(nullptr);  // g_free accepts nothing as well
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace tovren
