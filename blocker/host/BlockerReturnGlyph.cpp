/*
 * Appends one of three glyph outlines, written as coordinates in a design square, to the current
 * Cairo path. Each point is scaled and shifted by a small helper, separately in x and y, so a
 * rectangle that isn't square stretches the glyph.
 */
#include "blocker/host/BlockerReturnGlyph.h"

#include <cairo.h>

#include <cmath>

namespace tovren::BlockerReturnGlyph {

namespace {

struct Scale {
    cairo_t* cr;
    double x, y, sx, sy;
    void move(double px, double py) const { cairo_move_to(cr, x + px * sx, y + py * sy); }
    void line(double px, double py) const { cairo_line_to(cr, x + px * sx, y + py * sy); }
    // To (ex, ey) with control points (c1x, c1y) and (c2x, c2y).
    void curve(double ex, double ey, double c1x, double c1y, double c2x, double c2y) const {
        // The end point comes first in this helper but last in Cairo, so the pairs are reordered.
        cairo_curve_to(cr, x + c1x * sx, y + c1y * sy, x + c2x * sx, y + c2y * sy, x + ex * sx,
                       y + ey * sy);
    }
    void ellipse(double ex, double ey, double w, double h) const {
        cairo_new_sub_path(cr);
        // A unit circle is drawn under a scaled matrix. Restoring the matrix before any stroke
        // keeps the line width even, while the points already added stay put.
        cairo_save(cr);
        cairo_translate(cr, x + (ex + w / 2) * sx, y + (ey + h / 2) * sy);
        cairo_scale(cr, w / 2 * sx, h / 2 * sy);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_close_path(cr);
    }
};

}  // namespace

void addPath(cairo_t* cr, Kind kind, double x, double y, double width, double height) {
    // At size 15 a unit is 15 / 24 = 0.625, so (12, 2) lands 7.5 right of and 1.25 below the
    // origin.
    const Scale s{cr, x, y, width / 24, height / 24};
    switch (kind) {
        case Kind::message:
            s.move(21, 11.5);
            s.curve(12, 21, 21.5, 17, 17, 21);
            s.curve(7, 19.5, 10, 21, 8, 20.5);
            s.line(3, 21);
            s.line(4.5, 16.5);
            s.curve(3, 12, 3.5, 15, 3, 14);
            s.curve(12, 3, 3, 7, 7, 3);
            s.curve(21, 11.5, 17, 3, 21, 7);
            break;
        case Kind::globe:
            s.ellipse(2, 2, 20, 20);
            s.ellipse(8, 2, 8, 20);
            s.move(2, 12);
            s.line(22, 12);
            break;
        case Kind::shield:
            s.move(12, 2);
            s.curve(21, 6, 15, 5, 18, 6);
            s.line(21, 12);
            s.curve(12, 22, 21, 17, 17, 20);
            s.curve(3, 12, 7, 20, 3, 17);
            s.line(3, 6);
            s.curve(12, 2, 6, 6, 9, 5);
            s.move(5, 5);
            s.line(19, 19);
            break;
    }
}

}  // namespace tovren::BlockerReturnGlyph
