/*
 * Converts between UTF-8 text, 32-bit numbers and the raw little-endian bytes that registry values
 * hold. StringValue encodes UTF-8 as UTF-16LE units plus a two-byte terminator, and StringOf
 * decodes them back, stopping at the first zero unit. DwordValue and DwordOf pack and unpack four
 * bytes, least significant first. Malformed input on either side becomes U+FFFD rather than being
 * rejected.
 */
#include "engine/os/registry.h"

namespace varnel::os {
namespace {

// Writes one 16-bit unit, low byte first. Every caller passes a value below 0x10000.
void PutUnit(std::vector<std::uint8_t>* out, std::uint32_t unit) {
  out->push_back(static_cast<std::uint8_t>(unit & 0xff));
  out->push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Malformed UTF-8 becomes U+FFFD, as the system's converter does.
std::vector<std::uint8_t> Utf8ToUtf16Le(const std::string& text) {
  std::vector<std::uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0xfffd;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xc2 && lead < 0xf5) {
      // Lead bytes 0xc2 to 0xdf start two-byte sequences, 0xe0 to 0xef three-byte ones and 0xf0 to
      // 0xf4 four-byte ones. Leads 0xc0, 0xc1 and 0xf5 upwards could only encode overlong or
      // out-of-range values.
      const size_t need = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
      std::uint32_t value = lead & (need == 2 ? 0x1f : need == 3 ? 0x0f : 0x07);
      bool ok = i + need <= text.size();
      for (size_t k = 1; ok && k < need; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        ok = (c & 0xc0) == 0x80;
        value = (value << 6) | (c & 0x3f);
      }
      const std::uint32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
      // Overlong forms, values past U+10FFFF and encoded surrogates are refused. Then only the
      // lead byte is consumed, so the next byte is examined afresh as a possible lead.
      if (ok && value >= minimum && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff)) {
        code = value;
        length = need;
      }
    }
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives the high unit 0xD83D and the low unit
    // 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      PutUnit(&out, 0xd800 + (code >> 10));
      PutUnit(&out, 0xdc00 + (code & 0x3ff));
    } else {
      PutUnit(&out, code);
    }
    i += length;
  }
  return out;
}

void AppendUtf8(std::string* out, std::uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

}  // namespace

RegistryValue DwordValue(std::uint32_t value) {
  RegistryValue out;
  out.type = kRegDword;
  for (int i = 0; i < 4; ++i) out.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

RegistryValue StringValue(const std::string& text) {
  RegistryValue out;
  out.type = kRegSz;
  out.data = Utf8ToUtf16Le(text);
  out.data.push_back(0);
  out.data.push_back(0);
  return out;
}

std::optional<std::uint32_t> DwordOf(const RegistryValue& value) {
  if (value.type != kRegDword || value.data.size() != 4) return std::nullopt;
  std::uint32_t out = 0;
  // Reads data[3] first so that the last stored byte ends up most significant: the bytes 01 00 00
  // 00 give 1.
  for (int i = 3; i >= 0; --i) out = (out << 8) | value.data[static_cast<size_t>(i)];
  return out;
}

std::optional<std::string> StringOf(const RegistryValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return std::nullopt;
  std::string out;
  // An odd trailing byte is ignored.
  const size_t units = value.data.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    std::uint32_t unit = value.data[2 * i] | (static_cast<std::uint32_t>(value.data[2 * i + 1]) << 8);
    if (unit == 0) break;  // stored strings end at their terminator
    // A high surrogate followed by a low one combines into one code point. A lone, trailing or
    // misordered surrogate becomes U+FFFD.
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < units) {
      const std::uint32_t low = value.data[2 * i + 2] | (static_cast<std::uint32_t>(value.data[2 * i + 3]) << 8);
      if (low >= 0xdc00 && low < 0xe000) {
        unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      } else {
        unit = 0xfffd;
      }
    } else if (unit >= 0xd800 && unit < 0xe000) {
      unit = 0xfffd;
    }
    AppendUtf8(&out, unit);
  }
  return out;
}

}  // namespace varnel::os
