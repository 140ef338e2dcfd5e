#pragma once
// The card's stroked glyphs (speech bubble, globe, slashed shield), drawn in
// a 24 x 24 design square scaled to the rectangle they are laid out in.
typedef struct _cairo cairo_t;

namespace tovren::BlockerReturnGlyph {

enum class Kind { message, globe, shield };

// Adds the glyph's path to `cr`, scaled from 24 x 24 to width x height at
// (x, y). The caller strokes it.
void addPath(cairo_t* cr, Kind kind, double x, double y, double width, double height);

}  // namespace tovren::BlockerReturnGlyph
