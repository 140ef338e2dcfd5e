/*
 * Builds the return card as a fresh tree of GTK widgets from one model, and supplies the style
 * sheet and the dark-mode test that go with it. The tree is filled from top to bottom, and the
 * stage picks the controls at its end. Colours take two routes, Cairo draw functions for the mark
 * and CSS classes for the rest, and both read the same pair of palettes. The buttons share one
 * action handler, so a press only reports an action and changes nothing in the card by itself.
 */
#include "blocker/host/BlockerReturnCard.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "blocker/host/BlockerReturnGlyph.h"
#include "blocker/host/BlockerReturnText.h"
#include "platform/GObjectPtr.h"

namespace tovren {

namespace {

// Colours stay as hex text because they are both parsed for Cairo and pasted into CSS. The two
// tables below are filled by position, so a field can't be moved or inserted here without the same
// change in both.
struct Palette {
    const char* surface;
    const char* border;
    const char* primary;
    const char* secondary;
    const char* backFill;
    const char* backText;
    const char* divider;
    const char* tile;
    const char* outline;
    const char* badgeFill;
    const char* badgeGlyph;
};

constexpr Palette darkPalette{"#212123", "#343437", "#E6E6E6", "#A0A0A0", "#E3FF74", "#1A1D0E",
                              "#262628", "#2A2A2C", "#343437", "#E6E6E6", "#212123"};
constexpr Palette lightPalette{"#FFFFFF", "#DCDCDC", "#413F39", "#787878", "#1F2213", "#E3FF74",
                               "#F0F0F0", "#F1F1F2", "#DCDCDC", "#413F39", "#FFFFFF"};

const Palette& palette(bool dark) { return dark ? darkPalette : lightPalette; }

// Opacity comes from the argument alone; an alpha in the text would be ignored. `hex` must be a
// colour that GDK can parse.
void rgb(cairo_t* cr, const char* hex, double alpha = 1) {
    GdkRGBA color;
    gdk_rgba_parse(&color, hex);
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, alpha);
}

// Four quarter arcs run clockwise from the top right corner, and Cairo joins the end of one to the
// start of the next with a straight edge. The new sub-path prevents a stray line from an earlier
// current point. The radius must not exceed half the shorter side, or the arcs would overlap.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void strokeGlyph(cairo_t* cr, BlockerReturnGlyph::Kind kind, double x, double y, double size,
                 double line) {
    // Drops any path left over, so that the glyph alone is stroked. The colour is the caller's: it
    // has to be set before this call.
    cairo_new_path(cr);
    BlockerReturnGlyph::addPath(cr, kind, x, y, size, size);
    cairo_set_line_width(cr, line);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke(cr);
}

// The mark is drawn in a 62 x 62 area: the 56 x 56 tile at the top left and
// the badge reaching 6 beyond its bottom-right corner.
struct MarkDrawing {
    bool dark;
    bool glyph;  // no app icon: the tile carries a glyph
    // Read only when `glyph` is true; the badge draws the shield whatever this holds.
    BlockerReturnGlyph::Kind kind;
};

void drawTile(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
    const auto* mark = static_cast<const MarkDrawing*>(data);
    const Palette& p = palette(mark->dark);
    roundedRect(cr, 0, 0, 56, 56, 4);
    rgb(cr, p.tile);
    cairo_fill(cr);
    if (mark->glyph) {
        rgb(cr, p.secondary);
        // The 28-unit glyph is centred in the tile: 14 + 28 + 14 = 56.
        strokeGlyph(cr, mark->kind, 14, 14, 28, 2);
    }
}

void drawBadge(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
    const auto* mark = static_cast<const MarkDrawing*>(data);
    const Palette& p = palette(mark->dark);
    // The badge's 24 x 24 frame sits at (38, 38).
    roundedRect(cr, 38, 38, 24, 24, 4);
    rgb(cr, p.badgeFill, 0.88);
    // The path is kept after the fill so that the same outline can be stroked next. A plain fill
    // would clear it and the badge would lose its edge.
    cairo_fill_preserve(cr);
    rgb(cr, p.badgeGlyph);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
    // An inset of (24 - 15) / 2 = 4.5 centres the shield in the badge.
    strokeGlyph(cr, BlockerReturnGlyph::Kind::shield, 38 + 4.5, 38 + 4.5, 15, 1.5);
}

// The area gets its own heap copy of the data, because drawing happens long after the caller's
// local value is gone. GTK calls the delete function when the draw function is replaced or the
// widget is destroyed.
GtkWidget* drawing(const MarkDrawing& mark, GtkDrawingAreaDrawFunc draw) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area), 62);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), 62);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, new MarkDrawing(mark),
                                   [](gpointer d) { delete static_cast<MarkDrawing*>(d); });
    return area;
}

// Gives null for an empty ID, an unknown desktop entry or an entry without an icon, and the tile
// then shows a glyph. The icon is borrowed from `info`; the image takes its own reference before
// `info` is released on return.
GtkWidget* appIcon(const std::string& appID) {
    if (appID.empty()) return nullptr;
    const std::string file = appID + ".desktop";
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(file.c_str()));
    if (!info) return nullptr;
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()));
    if (!icon) return nullptr;
    GtkWidget* image = gtk_image_new_from_gicon(icon);
    gtk_image_set_pixel_size(GTK_IMAGE(image), 40);
    return image;
}

// Stacks the tile, the app icon if there is one, and the badge. The order matters, since later
// overlays are painted over earlier ones and the badge has to cover the icon's corner. An item ID
// such as "site:example" skips the icon lookup and gets the globe; another item without an icon
// gets the message glyph.
GtkWidget* mark(const BlockerReturnCardModel& model) {
    const bool site = model.content.itemID.starts_with("site:");
    GtkWidget* icon = site ? nullptr : appIcon(model.iconAppID);
    const MarkDrawing drawingData{
        model.dark, icon == nullptr,
        site ? BlockerReturnGlyph::Kind::globe : BlockerReturnGlyph::Kind::message};
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), drawing(drawingData, drawTile));
    if (icon) {
        gtk_widget_set_halign(icon, GTK_ALIGN_START);
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        // The 40-pixel icon is centred on the tile, not on the whole 62 area: 8 + 40 + 8 = 56.
        gtk_widget_set_margin_start(icon, 8);
        gtk_widget_set_margin_top(icon, 8);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), icon);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), drawing(drawingData, drawBadge));
    // The tile stays centred (the badge's overhang is balanced on the left)
    // and the headline starts 20 below the tile itself.
    gtk_widget_set_halign(overlay, GTK_ALIGN_CENTER);
    // The overhang is 62 - 56 = 6, hence 6 on the left. Below, 14 plus the same overhang makes the
    // 20.
    gtk_widget_set_margin_start(overlay, 6);
    gtk_widget_set_margin_bottom(overlay, 14);
    gtk_accessible_update_state(GTK_ACCESSIBLE(overlay), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    return overlay;
}

GtkWidget* label(const std::string& text, const char* cssClass) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_widget_add_css_class(widget, cssClass);
    return widget;
}

// A text of the card's width that wraps onto as many lines as it needs.
GtkWidget* wrapping(const std::string& text, const char* cssClass, int margin) {
    GtkWidget* widget = label(text, cssClass);
    gtk_label_set_wrap(GTK_LABEL(widget), TRUE);
    // Breaks between words where possible, but inside a word that is too long for a line, so a
    // long name can't force the card wider.
    gtk_label_set_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(widget, margin);
    gtk_widget_set_margin_end(widget, margin);
    return widget;
}

using ActionHandler = std::shared_ptr<std::function<void(BlockerReturnAction)>>;

// The data of one click connection: a share of the common handler and the action this button
// stands for.
struct Press {
    ActionHandler handler;
    BlockerReturnAction action;
};

// Each connection owns its Press, which is deleted along with the signal's closure, normally when
// the button is destroyed. That can happen during the click itself, so the callback must not touch
// `press` once the handler has run.
void connectAction(GtkWidget* button, const ActionHandler& handler, BlockerReturnAction action) {
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto* press = static_cast<Press*>(data);
            // The handler may rebuild or close the card: keep it alive.
            auto handler = press->handler;
            (*handler)(press->action);
        }),
        new Press{handler, action},
        [](gpointer data, GClosure*) { delete static_cast<Press*>(data); }, GConnectFlags(0));
}

void describe(GtkWidget* widget, const std::string& text, const char* hint = nullptr) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   text.c_str(), -1);
    if (hint) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       hint, -1);
    }
}

// The size request is a minimum, so wider content can still widen the button. A click leaves the
// keyboard focus where it was.
GtkWidget* wideButton(GtkWidget* content, const char* cssClass) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), content);
    gtk_widget_add_css_class(button, cssClass);
    gtk_widget_set_size_request(button, 320, 36);
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_focus_on_click(button, FALSE);
    return button;
}

}  // namespace

int returnCardWidth(bool browser) { return browser ? 680 : 440; }

// Append order is the order on screen. The widgets receive finished text and copies of the
// handler, so neither the model nor its strings have to outlive this call.
GtkWidget* buildReturnCard(const BlockerReturnCardModel& model,
                           std::function<void(BlockerReturnAction)> onAction) {
    // Shared by the click connections, and by a press in progress, so the function lives until the
    // last of them lets go.
    auto handler = std::make_shared<std::function<void(BlockerReturnAction)>>(std::move(onAction));
    const auto& c = model.content;
    // Refers to the model without copying it, so this function must not be stored beyond the
    // model's life.
    const auto time = [&model](BlockerDate date) {
        return model.timeFormat.label(date, model.timeZone);
    };
    const bool confirm = model.stage.kind == BlockerReturnStage::Kind::confirm;

    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(card, "tovren-return-card");
    gtk_widget_set_size_request(card, returnCardWidth(model.browser), -1);
    gtk_widget_set_halign(card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(card, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(card, 36);
    gtk_widget_set_margin_bottom(card, confirm ? 32 : 28);
    describe(card, BlockerReturnText::cardLabel);

    gtk_box_append(GTK_BOX(card), mark(model));

    const int margin = model.browser ? 20 : 28;
    GtkWidget* headline =
        wrapping(BlockerReturnText::headline(c, model.browser, time), "headline", margin);
    gtk_accessible_update_property(GTK_ACCESSIBLE(headline), GTK_ACCESSIBLE_PROPERTY_LEVEL, 1, -1);
    gtk_box_append(GTK_BOX(card), headline);

    if (auto rest = BlockerReturnText::restLine(c, time)) {
        GtkWidget* line = wrapping(*rest, "body", margin);
        gtk_widget_set_margin_top(line, 6);
        gtk_box_append(GTK_BOX(card), line);
    }

    if (c.firstBlockNote) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_top(row, 8);
        gtk_box_append(GTK_BOX(row), label(BlockerReturnText::noteText, "body"));
        GtkWidget* dot = label("\u00B7", "body");
        // The dot is only a visual separator, so screen readers skip it.
        gtk_accessible_update_state(GTK_ACCESSIBLE(dot), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
        gtk_box_append(GTK_BOX(row), dot);
        GtkWidget* link = gtk_button_new_with_label(BlockerReturnText::editListText);
        gtk_widget_add_css_class(link, "edit-link");
        describe(link, BlockerReturnText::editListText, BlockerReturnText::editListHint);
        connectAction(link, handler, BlockerReturnAction::editList);
        gtk_box_append(GTK_BOX(row), link);
        gtk_box_append(GTK_BOX(card), row);
    }

    const std::string backTitle = BlockerReturnText::backTitle(c);
    GtkWidget* backRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(backRow, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(backRow), label("\u2190", "arrow"));
    GtkWidget* backLabel = label(backTitle, "back-title");
    // Lets the label be narrower than its text: a long title is then cut at the end and the button
    // stays one line high.
    gtk_label_set_ellipsize(GTK_LABEL(backLabel), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(backLabel), TRUE);
    gtk_widget_set_hexpand(backLabel, FALSE);
    gtk_box_append(GTK_BOX(backRow), backLabel);
    GtkWidget* back = wideButton(backRow, "back");
    gtk_widget_set_margin_top(back, 28);
    // The accessible label carries the whole title, even where the visible one is cut, and leaves
    // out the arrow.
    describe(back, backTitle, BlockerReturnText::backHint);
    connectAction(back, handler, BlockerReturnAction::back);
    gtk_box_append(GTK_BOX(card), back);

    // Confirm is tested first, so its question appears even if `restUntil` is set. In the other
    // stages a rest end removes the pass button altogether.
    if (confirm) {
        GtkWidget* divider = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_add_css_class(divider, "divider");
        gtk_widget_set_size_request(divider, 320, 1);
        gtk_widget_set_halign(divider, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_top(divider, 16);
        gtk_box_append(GTK_BOX(card), divider);
        GtkWidget* question = wrapping(BlockerReturnText::confirmQuestion(c), "question", margin);
        gtk_widget_set_margin_top(question, 14);
        gtk_box_append(GTK_BOX(card), question);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_top(row, 8);
        GtkWidget* cancel = gtk_button_new_with_label("Cancel");
        gtk_widget_add_css_class(cancel, "small");
        connectAction(cancel, handler, BlockerReturnAction::cancelPass);
        GtkWidget* open = gtk_button_new_with_label("Open");
        gtk_widget_add_css_class(open, "small");
        gtk_widget_add_css_class(open, "outlined");
        // The visible text is just "Open", so the spoken label is built from the content instead.
        describe(open, BlockerReturnText::openAccessibleLabel(c));
        connectAction(open, handler, BlockerReturnAction::confirmPass);
        gtk_box_append(GTK_BOX(row), cancel);
        gtk_box_append(GTK_BOX(row), open);
        gtk_box_append(GTK_BOX(card), row);
    } else if (!c.restUntil) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(row), label(BlockerReturnText::passTitle, "pass-title"));
        // Without a countdown text the row holds the title alone.
        if (auto countdown = BlockerReturnText::countdown(model.stage)) {
            gtk_box_append(GTK_BOX(row), label(*countdown, "countdown"));
        }
        GtkWidget* pass = wideButton(row, "pass");
        gtk_widget_set_margin_top(pass, 8);
        // Only the blocked stage accepts a press. With waiting(5), for example, the button stays
        // visible but insensitive, so it can't send a second request during the wait.
        gtk_widget_set_sensitive(pass, model.stage.kind == BlockerReturnStage::Kind::blocked);
        describe(pass, BlockerReturnText::passAccessibleLabel(model.stage));
        connectAction(pass, handler, BlockerReturnAction::requestPass);
        gtk_box_append(GTK_BOX(card), pass);
    }
    return card;
}

// The sheet depends only on `dark`, so a change of palette needs the other sheet to be loaded.
// Apart from the window and surface rules, the selectors rely on classes added in buildReturnCard,
// and a class has to be renamed in both places.
std::string returnCardStyle(bool dark) {
    const Palette& p = palette(dark);
    const std::string primary = p.primary, secondary = p.secondary;
    std::string css;
    css += "window.tovren-return { background: none; box-shadow: none; }\n";
    // The border is drawn inside the surface, so the card keeps its width.
    css += ".tovren-return-surface { border-radius: 4px; box-shadow: inset 0 0 0 1px alpha(" +
           std::string(p.border) + ", 0.65); background-color: " + p.surface + "; }\n";
    css +=
        ".tovren-return-card label { font-family: \"Avenir Next\", \"Cantarell\", sans-serif; "
        "font-size: 14px; }\n";
    css += ".tovren-return-card .headline { font-weight: 600; font-size: 24px; color: " + primary +
           "; }\n";
    css += ".tovren-return-card .body { font-weight: 400; color: " + secondary + "; }\n";
    css += ".tovren-return-card .question { font-weight: 400; color: " + primary + "; }\n";
    // Clears the theme's own button look, including minimum sizes and padding that would add to
    // the requested size. The rules for button.back and button.small still win, because a selector
    // with a further class is more specific.
    css +=
        ".tovren-return-card button { min-height: 0; min-width: 0; padding: 0; margin: 0; "
        "border: none; box-shadow: none; background: none; outline: none; "
        "border-radius: 4px; }\n";
    css += ".tovren-return-card button label { font-weight: 500; }\n";
    css += ".tovren-return-card button.back { background-color: " + std::string(p.backFill) +
           "; padding: 0 16px; }\n";
    css += ".tovren-return-card button.back label { color: " + std::string(p.backText) + "; }\n";
    css += ".tovren-return-card button.pass label { color: " + secondary + "; }\n";
    // Digits of equal width keep the row from shifting as the seconds change.
    css += ".tovren-return-card .countdown { font-feature-settings: \"tnum\"; }\n";
    css += ".tovren-return-card button.edit-link label { font-weight: 400; color: " + primary +
           "; text-decoration: underline; }\n";
    css += ".tovren-return-card button.small { min-height: 28px; padding: 0 12px; }\n";
    css += ".tovren-return-card button.small label { color: " + secondary + "; }\n";
    css += ".tovren-return-card button.small.outlined { border: 1px solid " +
           std::string(p.outline) + "; }\n";
    css += ".tovren-return-card button.small.outlined label { color: " + primary + "; }\n";
    css += ".tovren-return-card button.small:active { background-color: " + std::string(p.tile) +
           "; }\n";
    css += ".tovren-return-card .divider { background-color: " + std::string(p.divider) + "; }\n";
    return css;
}

// Tries the sources in turn and stops at the first that asks for dark. A source that is missing or
// says no only passes the question on, and the last one decides.
bool returnCardPrefersDark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
        gboolean preferDark = FALSE;
        GCharPtr theme;
        char* themeName = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
                     &themeName, nullptr);
        // g_object_get hands over a newly allocated string, so it is given to an owner before the
        // first return.
        theme.reset(themeName);
        if (preferDark) return true;
        // The match is case-sensitive and may be anywhere in the name, as in "Adwaita-dark".
        if (theme && std::strstr(theme.get(), "-dark")) return true;
    }
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    // g_settings_new ends the program if the schema isn't installed, and so does reading a key the
    // schema lacks. Both are therefore checked before the settings are opened.
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    const bool hasScheme = g_settings_schema_has_key(schema, "color-scheme");
    // The lookup returned a reference that belongs to this function. It is released before the
    // next test, so both outcomes are covered.
    g_settings_schema_unref(schema);
    if (!hasScheme) return false;
    GObjectPtr<GSettings> interface(g_settings_new("org.gnome.desktop.interface"));
    GCharPtr scheme(g_settings_get_string(interface.get(), "color-scheme"));
    // "default" and "prefer-light" both count as not dark.
    return scheme && std::strcmp(scheme.get(), "prefer-dark") == 0;
}

}  // namespace tovren
