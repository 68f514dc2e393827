/*
 * Encodes bytes to base64 text and decodes it back for four fixed variants that differ only in
 * alphabet and in whether "=" padding is written and demanded. Encoding packs each three input
 * bytes into a 24-bit value and emits four sextet characters. Decoding builds a reverse table from
 * the same alphabet, gathers sextets back into bytes, then checks the padding and the unused low
 * bits of the last group. Both public decoders share one template and differ only in the container
 * they fill.
 */
#include "lib/utils/encoding/base64.h"

#include "lib/base/format.h"

namespace zelvo::misc {

// The objects hold pointers to their string literals rather than copies; literals live for the
// whole program.
const Base64Encoding StdEncoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
const Base64Encoding RawStdEncoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
const Base64Encoding URLEncoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
const Base64Encoding RawURLEncoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

// Padded output comes in whole groups of four, so 1 byte gives 4 characters. Raw output is
// ceil(8n/6) characters, so 1 byte gives (8+5)/6 = 2 and 2 bytes give 3.
size_t Base64Encoding::EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

std::string Base64Encoding::EncodeToString(std::span<const uint8_t> data) const {
  std::string out;
  out.reserve(EncodedLen(data.size()));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet_[v >> 18 & 63]);
    out.push_back(alphabet_[v >> 12 & 63]);
    out.push_back(alphabet_[v >> 6 & 63]);
    out.push_back(alphabet_[v & 63]);
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=". The missing low bytes are taken as zero.
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet_[v >> 18 & 63]);
    out.push_back(alphabet_[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet_[v >> 6 & 63]);
    if (padded_) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::string Base64Encoding::EncodeToString(std::string_view data) const {
  return EncodeToString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

template <typename Out>
Status Base64Encoding::DecodeInto(std::string_view text, Out& out) const {
  // The reverse table is rebuilt on each call, with -1 marking bytes outside the alphabet; '=' and
  // line ends are handled before the lookup.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<uint8_t>(alphabet_[k])] = static_cast<int8_t>(k);
  const auto bad = [](size_t at) { return Fail(Format("illegal base64 data at input byte %d", at)); };

  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  size_t last = 0;  // position of the last data character
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // The first '=' ends the data, and everything after it must be padding.
    if (c == '=') break;
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return bad(i);
    last = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<typename Out::value_type>(acc >> 16 & 0xFF));
      out.push_back(static_cast<typename Out::value_type>(acc >> 8 & 0xFF));
      out.push_back(static_cast<typename Out::value_type>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  // A lone sextet carries only 6 bits, too few for a byte.
  if (have == 1) return bad(last);
  // Padding: required (and only) in the padded variants, exactly 4-have signs.
  if (i < text.size()) {
    // Raw variants refuse any '=', and '=' right after a full group is refused too; raw "YQ=="
    // fails here at i = 2.
    if (!padded_ || have == 0) return bad(i);
    int pads = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') continue;
      // One '=' more than 4 - have, or anything else after the padding, fails at its own position,
      // so "YQ==YQ==" fails at 4.
      if (c != '=' || pads == 4 - have) return bad(i);
      ++pads;
    }
    if (pads != 4 - have) return bad(text.size());
  } else if (padded_ && have != 0) {
    return bad(text.size());
  }
  if (have == 2) {
    // Two sextets hold 12 bits, of which 8 form the byte, so the low 4 must be zero. In "YR", R is
    // 17 in the alphabet and 17 & 0xF = 1, so it fails.
    if (acc & 0xF) return bad(last);
    out.push_back(static_cast<typename Out::value_type>(acc >> 4 & 0xFF));
  } else if (have == 3) {
    // Three sextets hold 18 bits, of which 16 form two bytes, so the low 2 must be zero.
    if (acc & 0x3) return bad(last);
    out.push_back(static_cast<typename Out::value_type>(acc >> 10 & 0xFF));
    out.push_back(static_cast<typename Out::value_type>(acc >> 2 & 0xFF));
  }
  return {};
}

Result<std::vector<uint8_t>> Base64Encoding::DecodeString(std::string_view text) const {
  std::vector<uint8_t> out;
  if (auto st = DecodeInto(text, out); !st) return Fail(st.error());
  return out;
}

Result<std::string> Base64Encoding::DecodeToText(std::string_view text) const {
  std::string out;
  if (auto st = DecodeInto(text, out); !st) return Fail(st.error());
  return out;
}

}  // namespace zelvo::misc
