#include "platform/render/backend/embedded_fonts.hpp"

// The font files are assembled into read-only data at build time (the package's files are not
// needed at run time).
#ifdef VSR_EMBED_FONT_DIR
#define VSR_EMBED(symbol, file)                                                               \
  __asm__(".pushsection .rodata\n.balign 16\n.global " #symbol "\n" #symbol                   \
          ":\n.incbin \"" VSR_EMBED_FONT_DIR "/" file "\"\n.global " #symbol "_end\n" #symbol \
          "_end:\n.popsection\n");                                                            \
  extern "C" const unsigned char symbol[];                                                    \
  extern "C" const unsigned char symbol##_end[];

VSR_EMBED(vsr_font_dejavu_sans, "DejaVuSans.ttf")
VSR_EMBED(vsr_font_dejavu_sans_bold, "DejaVuSans-Bold.ttf")
VSR_EMBED(vsr_font_dejavu_sans_mono, "DejaVuSansMono.ttf")
VSR_EMBED(vsr_font_dejavu_sans_oblique, "DejaVuSans-Oblique.ttf")
#endif

namespace render::backend {

std::span<const unsigned char> embedded_font(std::string_view file) {
#ifdef VSR_EMBED_FONT_DIR
  struct Entry {
    std::string_view file;
    const unsigned char* begin;
    const unsigned char* end;
  };
  static const Entry entries[] = {
      {"DejaVuSans.ttf", vsr_font_dejavu_sans, vsr_font_dejavu_sans_end},
      {"DejaVuSans-Bold.ttf", vsr_font_dejavu_sans_bold, vsr_font_dejavu_sans_bold_end},
      {"DejaVuSansMono.ttf", vsr_font_dejavu_sans_mono, vsr_font_dejavu_sans_mono_end},
      {"DejaVuSans-Oblique.ttf", vsr_font_dejavu_sans_oblique, vsr_font_dejavu_sans_oblique_end},
  };
  for (const auto& e : entries)
    if (e.file == file) return {e.begin, std::size_t(e.end - e.begin)};
#else
  (void)file;
#endif
  return {};
}

}  // namespace render::backend
