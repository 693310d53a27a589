# MuPDF as Debian ships it: static archives only. One imported target, vx_mupdf, for every
# library that renders or reads text through it.
include_guard(GLOBAL)
find_library(MUPDF_STATIC NAMES libmupdf.a REQUIRED)
find_library(MUPDF_THIRD_STATIC NAMES libmupdf-third.a REQUIRED)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET GLOBAL freetype2 libpng16 zlib libjpeg)
add_library(vx_mupdf INTERFACE IMPORTED GLOBAL)
target_link_libraries(vx_mupdf INTERFACE
  ${MUPDF_STATIC} ${MUPDF_THIRD_STATIC} openjp2 mujs gumbo jbig2dec brotlidec brotlicommon
  PkgConfig::MUPDF_DEPS m)
