// Whether a simple PDF font draws given character codes with glyphs of its own. An embedded
// subset holds only the glyphs of the text it was made for; a code outside it is drawn as the
// font's placeholder glyph, so a text written in such codes cannot be read.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include <string_view>

namespace vantrope::formats::pdf_detail {

// True when the font draws every code of `codes` (one byte each; white space is not looked at)
// with a glyph that has an outline. A font without an embedded program is drawn from a complete
// system font and passes. An embedded program that cannot be read gives false: nothing shows
// that the codes can be seen.
bool font_draws(QPDFObjectHandle font, std::string_view codes);

}  // namespace vantrope::formats::pdf_detail
