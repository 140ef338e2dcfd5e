// The card's widgets per stage and the return window's sizing, on the
// private desktop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "Screenshot.h"
#include "blocker/host/BlockerReturnCard.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/x11/X11Desktop.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace tovren {
namespace {

using testkit::PrivateDesktop;
using testkit::runUntil;
using hosttest::Screenshot;

// What a card shows: its labels' texts and its buttons with whether they
// respond.
struct ShownCard {
    // Texts in tree order, with repeats kept.
    std::vector<std::string> texts;
    // A button holding several labels gets one entry for each distinct text, so it can be looked
    // up by whichever of them a test names.
    std::vector<std::pair<std::string, bool>> buttons;  // first label text, sensitive

    // Matches the whole text of one label. Text split over two labels, or a fragment of a longer
    // line, is not found.
    bool hasText(const std::string& text) const {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Has three answers: true for a button that responds, false for one shown but insensitive, and
    // nullopt when no button carries the text. A test for absence checks the optional itself, and
    // a test for a disabled button compares it with false.
    std::optional<bool> button(const std::string& text) const {
        for (const auto& [label, sensitive] : buttons) {
            if (label == text) return sensitive;
        }
        return std::nullopt;
    }
};

// Walks the widget tree depth first. The last argument is the nearest enclosing button, null at
// the root, and it tells a label inside a button from plain text.
void collect(GtkWidget* widget, ShownCard& shown, GtkWidget* button) {
    if (GTK_IS_LABEL(widget)) {
        const std::string text = gtk_label_get_text(GTK_LABEL(widget));
        shown.texts.push_back(text);
        // The arrow glyph is decoration beside the back button's text. It is still listed in texts
        // but makes no button entry.
        if (button && text != "\u2190") {
            bool known = false;
            // The first button with a given text wins. A later one with the same text adds
            // nothing, so its sensitivity is not seen.
            for (auto& entry : shown.buttons) known = known || entry.first == text;
            if (!known) shown.buttons.emplace_back(text, gtk_widget_is_sensitive(button));
        }
    }
    // The parameter is a local copy, so the button applies to the widgets beneath it and not to
    // its siblings.
    if (GTK_IS_BUTTON(widget)) button = widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        collect(child, shown, button);
    }
}

class ReturnCardTest : public ::testing::Test {
protected:
    // Members are initialised in order of declaration, so the private desktop is obtained before
    // the line below has GTK open a display.
    PrivateDesktop& desktop = PrivateDesktop::shared();
    // GTK's answer is kept rather than acted on here. Each test asserts it first, which turns a
    // missing display into a failed test.
    bool gtkReady = gtk_init_check();
    // The test framework makes a new fixture for each test, so changes a test makes to the content
    // do not reach the next one.
    BlockerReturnContent content{"app:org.example.Slack", "Slack"};

    // Builds a card outside any window, records what it shows and frees it. It also overwrites
    // width, which must be read before the next build. The time zone is fixed to UTC so that clock
    // texts do not depend on the machine.
    ShownCard build(BlockerReturnStage stage, bool browser = false) {
        GtkWidget* card = buildReturnCard(
            {content, stage, browser, BlockerTimeFormat::twentyFour, "UTC", "", false},
            [](BlockerReturnAction) {});
        // A new widget has a floating reference and this one gets no parent. Sinking it makes the
        // reference ours, so the unref below releases it.
        g_object_ref_sink(card);
        ShownCard shown;
        collect(card, shown, nullptr);
        int minimum = 0, natural = 0;
        // The -1 means no height is imposed. The minimum is the narrowest the card can be, and the
        // tests compare it exactly.
        gtk_widget_measure(card, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr,
                           nullptr);
        width = minimum;
        g_object_unref(card);
        return shown;
    }
    int width = 0;
};

TEST_F(ReturnCardTest, StagesShowTheirControls) {
    ASSERT_TRUE(gtkReady);
    ShownCard blocked = build(BlockerReturnStage::blocked());
    EXPECT_TRUE(blocked.hasText("Slack is blocked"));
    EXPECT_EQ(blocked.button("Back to Tovren"), true);
    EXPECT_EQ(blocked.button("Let me in for 5 min"), true);
    // This tests whether the optional is empty, so a disabled Open button would fail here too.
    EXPECT_FALSE(blocked.button("Open"));
    EXPECT_EQ(width, 440);

    // Seven seconds left must read as 0:07, with the seconds padded to two digits.
    ShownCard waiting = build(BlockerReturnStage::waiting(7));
    EXPECT_EQ(waiting.button("Let me in for 5 min"), false) << "shown but cannot be pressed";
    EXPECT_TRUE(waiting.hasText("0:07"));

    ShownCard confirm = build(BlockerReturnStage::confirm());
    EXPECT_FALSE(confirm.button("Let me in for 5 min"));
    EXPECT_TRUE(confirm.hasText("Open Slack for 5 minutes?"));
    EXPECT_EQ(confirm.button("Cancel"), true);
    EXPECT_EQ(confirm.button("Open"), true);

    // The time is in seconds since the epoch: 300 seconds is five minutes past midnight in UTC,
    // shown as 0:05 in the 24-hour format.
    content.restUntil = 300;
    ShownCard rest = build(BlockerReturnStage::rest());
    EXPECT_TRUE(rest.hasText("Slack keeps coming back."));
    EXPECT_TRUE(rest.hasText("Blocking it again at 0:05.")) << ::testing::PrintToString(rest.texts);
    EXPECT_FALSE(rest.button("Let me in for 5 min"));
    EXPECT_EQ(rest.button("Back to Tovren"), true);
}

TEST_F(ReturnCardTest, NoteTaskTitleAndBrowserWidth) {
    ASSERT_TRUE(gtkReady);
    content.firstBlockNote = true;
    content.taskTitle = "Write the quarterly report";
    ShownCard shown = build(BlockerReturnStage::blocked(), true);
    EXPECT_TRUE(shown.hasText("You chose this in Tovren"));
    EXPECT_EQ(shown.button("Edit list"), true);
    // With a task title set, the back button names the task where it otherwise says Tovren.
    EXPECT_EQ(shown.button("Back to Write the quarterly report"), true);
    EXPECT_EQ(width, 680);
}

TEST_F(ReturnCardTest, WindowGrowsAroundItsCentreAndCloseLeavesNothing) {
    ASSERT_TRUE(gtkReady);
    int closes = 0;
    BlockerReturnWindow window([] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                               [](BlockerReturnAction) {});
    window.onClose = [&] { ++closes; };
    // The display is 1600 by 1000 from the origin, so a centred card has its middle at 800, 500.
    // The checks below allow one unit for rounding halves.
    window.showApp(content, {0, 0, 1600, 1000});
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    ASSERT_TRUE(window.frame());
    // Taken as a copy, because the update below changes the window's frame and the two heights are
    // compared.
    const BrowserBounds blocked = *window.frame();
    EXPECT_EQ(blocked.width, 440);
    EXPECT_NEAR(blocked.y + blocked.height / 2, 500, 1);

    window.update(content, BlockerReturnStage::confirm());
    // Read with no turn of the main loop after the update, so the update itself has to settle the
    // new size and position.
    const BrowserBounds confirm = *window.frame();
    EXPECT_GT(confirm.height, blocked.height) << "the confirmation is taller";
    EXPECT_NEAR(confirm.y + confirm.height / 2, 500, 1);
    EXPECT_NEAR(confirm.x + confirm.width / 2, 800, 1);

    // A long name wraps and the card grows.
    BlockerReturnContent longName = content;
    longName.itemName = "The Extraordinarily Long Named Collaborative Workspace Application";
    window.update(longName, BlockerReturnStage::confirm());
    EXPECT_GT(window.frame()->height, confirm.height);
    EXPECT_EQ(window.frame()->width, 440);

    window.close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window.isVisible());
    // The stage is valid, but the window is gone. A late update must be ignored without bringing
    // the card back or failing.
    window.update(content, BlockerReturnStage::blocked());
    EXPECT_EQ(window.window(), nullptr) << "an update after close makes no window";

    // A browser card takes the given frame exactly and keeps it.
    window.showBrowser(content, {100, 80, 1200, 800});
    window.update(content, BlockerReturnStage::waiting(3));
    // Compares the optional with a value, so a missing frame fails the check and is not
    // dereferenced.
    EXPECT_EQ(window.frame(), (BrowserBounds{100, 80, 1200, 800}));
}

// The window as the X server has it: where it is on the root, whether it
// is viewable, and the properties the window manager keeps on it.
struct XState {
    BrowserBounds bounds;
    bool viewable = false;

    // Asks the server directly, so a test can check what really happened and not just what the
    // window object believes. Gives nullopt when the attributes cannot be had.
    static std::optional<XState> of(unsigned long xid) {
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(dpy, xid, &attributes)) return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        // The position in the attributes is relative to the parent, which may be a frame added by
        // the window manager. Translating the window's own corner to the root gives its place on
        // the screen.
        XTranslateCoordinates(dpy, xid, attributes.root, 0, 0, &x, &y, &child);
        return XState{{double(x), double(y), double(attributes.width), double(attributes.height)},
                      attributes.map_state == IsViewable};
    }

    // Reads up to 64 items of a 32-bit property. A property that is absent or of another type
    // gives an empty list, the same as one with no items.
    static std::vector<unsigned long> cardinals(unsigned long xid, const char* name, Atom type) {
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(dpy, xid, XInternAtom(dpy, name, False), 0, 64, False, type,
                               &actual, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands 32-bit items over as longs, sign-extended.
            auto* longs = reinterpret_cast<unsigned long*>(data);
            // On a platform with 64-bit longs, 0xFFFFFFFF arrives with its upper half set as well.
            // The mask brings it back to 4294967295, so it compares equal to the plain constant.
            for (unsigned long i = 0; i < count; ++i) values.push_back(longs[i] & 0xFFFFFFFFul);
        }
        // Outside the branch above, since Xlib can hand over a buffer even when there are no items
        // to read.
        if (data) XFree(data);
        return values;
    }

    static std::vector<std::string> allowedActions(unsigned long xid) {
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        std::vector<std::string> names;
        for (unsigned long atom : cardinals(xid, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM)) {
            char* name = XGetAtomName(dpy, atom);
            names.emplace_back(name);
            XFree(name);
        }
        return names;
    }
};

void xdotool(const std::string& arguments) {
    // The call blocks until xdotool ends, and GTK handles no events meanwhile. A failed assertion
    // here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

// A person's click on a button of the card lands while the card is asked
// each tenth of a second to show the same (a pass waiting to be opened),
// with the press held as a slow hand holds it.
TEST_F(ReturnCardTest, AClickLandsWhileTheCardIsAskedToShowTheSame) {
    ASSERT_TRUE(gtkReady);
    std::vector<BlockerReturnAction> actions;
    BlockerReturnWindow window([] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                               [&](BlockerReturnAction action) { actions.push_back(action); });
    X11Desktop x11;
    window.heldBy(&x11);
    window.showApp(content, {0, 0, 1600, 1000});
    window.update(content, BlockerReturnStage::confirm());
    const unsigned long xid = window.heldID();
    // Waits for both sides: the window object's own view and the server's, since a click can only
    // land on a window the server shows.
    ASSERT_TRUE(runUntil([&] {
        const auto state = XState::of(xid);
        return window.isVisible() && state && state->viewable;
    }));

    // The "Open" button's middle, on the screen.
    GtkWidget* open = nullptr;
    // A lambda has no name to call itself by, so it receives itself as an argument. The label is
    // null for a button with a custom child, hence the check before a string is made from it.
    const auto find = [&](auto&& self, GtkWidget* widget) -> void {
        if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) &&
            std::string(gtk_button_get_label(GTK_BUTTON(widget))) == "Open")
            open = widget;
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
             child = gtk_widget_get_next_sibling(child))
            self(self, child);
    };
    find(find, window.window());
    ASSERT_TRUE(open) << "no Open button on the confirmation";
    // Before layout the button has no size, and the middle computed from it would miss.
    ASSERT_TRUE(runUntil([&] {
        return gtk_widget_get_mapped(open) && gtk_widget_get_width(open) > 10;
    })) << "the Open button was never laid out";
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(open, window.window(), &bounds));
    const auto state = XState::of(xid);
    ASSERT_TRUE(state);
    // The button's bounds are relative to the window, so the window's place on the root is added.
    // This takes one widget unit as one screen pixel.
    const int x = static_cast<int>(state->bounds.x + bounds.origin.x + bounds.size.width / 2);
    const int y = static_cast<int>(state->bounds.y + bounds.origin.y + bounds.size.height / 2);
    // As the pass's tick asks, from now on.
    struct Ticks {
        BlockerReturnWindow* window;
        const BlockerReturnContent* content;
    } ticks{&window, &content};
    // The callback captures nothing so that it can be a plain C function, and reaches the window
    // through the pointer. Those pointers are to locals, so the source must be removed before the
    // test returns. The checks after this point are expectations, which do not return early.
    const guint tick = g_timeout_add(
        100,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            t->window->update(*t->content, BlockerReturnStage::confirm());
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    // Runs as a separate process so the main loop keeps ticking. The press lasts 0.4 seconds, so
    // several of the 100 ms updates fall between press and release. An update that rebuilt the
    // button would lose the click.
    auto click = ChildProcess::spawn(
        {"/usr/bin/xdotool",
         {"mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1", "sleep",
          "0.4", "mouseup", "1"}});
    EXPECT_TRUE(runUntil([&] { return !actions.empty() || !click->isRunning(); },
                         std::chrono::seconds(20)));
    // The wait above also ends when xdotool exits, which may be before GTK has handled the
    // release, so the action gets a little longer.
    EXPECT_TRUE(runUntil([&] { return !actions.empty(); }, std::chrono::seconds(5)))
        << "the click on Open was lost";
    // Compares the whole list, so a click reported twice fails as well.
    EXPECT_EQ(actions, std::vector<BlockerReturnAction>{BlockerReturnAction::confirmPass});
    g_source_remove(tick);
    window.close();
}

TEST_F(ReturnCardTest, BrowserCardCannotBeMovedAndStaysOnEveryDesktop) {
    ASSERT_TRUE(gtkReady);
    const BrowserBounds frame{100, 80, 1200, 800};
    X11Desktop x11;
    BlockerReturnWindow window([] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                               [](BlockerReturnAction) {});
    window.heldBy(&x11);
    window.showBrowser(content, frame);
    const unsigned long xid = window.heldID();
    // True only when the server shows the window at exactly this place and size.
    const auto at = [&](const BrowserBounds& where) {
        auto state = XState::of(xid);
        return state && state->viewable && state->bounds == where;
    };
    ASSERT_TRUE(runUntil([&] { return window.isVisible() && at(frame); }));

    // The window manager offers closing, and neither moving nor resizing.
    std::vector<std::string> actions;
    // The window manager writes this list in its own time. An empty list would let the refusals
    // below pass without proving anything.
    ASSERT_TRUE(runUntil([&] {
        actions = XState::allowedActions(xid);
        return !actions.empty();
    }));
    for (const char* refused :
         {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ"}) {
        EXPECT_EQ(std::count(actions.begin(), actions.end(), refused), 0) << refused;
    }
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "_NET_WM_ACTION_CLOSE"), 1);

    // The window manager's move gesture: Alt and a drag across the card.
    xdotool("mousemove 700 480 keydown alt mousedown 1 mousemove 760 520 mousemove 900 640 "
            "mouseup 1 keyup alt");
    // The condition never holds, so this just runs the loop for 300 ms and gives a move time to
    // show itself before the check that none happened.
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(at(frame)) << "the card was dragged away";

    // Moved or minimised anyway (openbox offers minimising whatever the
    // hints say): put back as soon as the window manager has done it.
    xdotool("windowmove " + std::to_string(xid) + " 400 300");
    EXPECT_TRUE(runUntil([&] { return at(frame); }, std::chrono::seconds(5)));
    xdotool("windowminimize " + std::to_string(xid));
    EXPECT_TRUE(runUntil([&] { return window.isVisible() && at(frame); }, std::chrono::seconds(5)));

    // On every desktop: still shown after switching to another one.
    EXPECT_EQ(XState::cardinals(xid, "_NET_WM_DESKTOP", XA_CARDINAL),
              std::vector<unsigned long>{0xFFFFFFFF});
    // Desktops are numbered from zero, so this is the second one.
    xdotool("set_desktop 1");
    // The root window's property confirms the switch first. Otherwise the check below could pass
    // on the state from before it.
    EXPECT_TRUE(runUntil([&] {
        return XState::cardinals(gdk_x11_display_get_xrootwindow(gdk_display_get_default()),
                                 "_NET_CURRENT_DESKTOP", XA_CARDINAL) ==
               std::vector<unsigned long>{1};
    })) << "the desktop did not switch";
    // The window manager may be busy with the switch a moment.
    EXPECT_TRUE(runUntil([&] { return window.isVisible() && at(frame); },
                         std::chrono::seconds(5)))
        << "the card stayed behind on the first desktop";
    // The desktop is shared between tests, so the first one is made current again.
    xdotool("set_desktop 0");
    window.close();
}

TEST_F(ReturnCardTest, DarkAppearanceHasTheLimeBackButtonOnADarkCard) {
    ASSERT_TRUE(gtkReady);
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    BlockerReturnWindow window([] { return BlockerTimeFormat(BlockerTimeFormat::twentyFour); },
                               [](BlockerReturnAction) {});
    window.showApp(content, {0, 0, 1600, 1000});
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    const BrowserBounds frame = *window.frame();
    std::optional<Screenshot> shot;
    // A visible window may not be painted yet, so new screenshots are taken until the lime colour
    // appears in the card's frame. The last one is kept for the checks below.
    ASSERT_TRUE(runUntil([&] {
        shot = Screenshot::take(desktop.folder() / "dark-card.png");
        return shot && shot->boxOf(0xE3FF74, frame);
    })) << "no lime back button";
    auto back = shot->boxOf(0xE3FF74, frame);
    EXPECT_NEAR(back->width, 320, 2);
    EXPECT_NEAR(back->height, 36, 2);
    // The dark surface, and none of the light palette's back button.
    auto surface = shot->boxOf(0x212123, frame);
    ASSERT_TRUE(surface);
    EXPECT_NEAR(surface->width, 440, 3);
    EXPECT_FALSE(shot->boxOf(0x1F2213, frame));
    window.close();
    // The settings object belongs to the whole process, so the light appearance is put back for
    // the tests that follow.
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace tovren
