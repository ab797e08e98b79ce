#include "core/os/utf8.hpp"

namespace vorpel {

Utf8Sequence read_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, false, lead};
  // How many continuation bytes follow, and the range the first one must
  // lie in: narrower after the leads that could spell an overlong form, a
  // surrogate or a code point past U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false, false, 0};
  }
  char32_t point = lead & (0x7F >> (need + 1));
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) return {k, false, true, 0};
    const unsigned char next = byte(k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return {k, false, false, 0};
    point = (point << 6) | (next & 0x3F);
  }
  return {need + 1, true, false, point};
}

}  // namespace vorpel
