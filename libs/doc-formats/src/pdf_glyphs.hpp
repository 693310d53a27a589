// Whether a simple PDF font draws given character codes as the characters they stand for. An
// embedded subset holds only the glyphs of the text it was made for, a code outside it is drawn
// as the font's placeholder glyph; an encoding may name other glyphs for the codes, widths may
// be 0 for codes the text did not use, and a font left to the reader may be a symbol font:
// a text written in such codes cannot be read.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include <string_view>

namespace vantrope::formats::pdf_detail {

// True when the font draws every code of `codes` (one byte each, Latin-1; white space is not
// looked at) with a glyph named for the code's character that has an outline (a Type 3
// procedure that paints), and moves the pen by a width that is not 0. A font without an
// embedded program is drawn from a complete system font of its name, except the symbol fonts.
// Composite fonts, and an embedded program that cannot be read, give false: nothing shows that
// the codes can be seen.
bool font_draws(QPDFObjectHandle font, std::string_view codes);

}  // namespace vantrope::formats::pdf_detail
