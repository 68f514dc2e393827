#include "zelvo-agent-util/pem.h"

#include <optional>
#include <vector>

#include "lib/utils/misc/base64.h"

namespace zelvo::util {

namespace {

using secsh::crypto::Bytes;
using secsh::crypto::ByteView;

struct PemBlock {
  std::string label;
  Bytes bytes;
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its line feed).
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The block that begins at `text` (which starts with kBegin), or nothing when
// it is malformed.
std::optional<PemBlock> blockAt(std::string_view text) {
  std::string_view rest = text;
  std::string_view first = trimSpace(nextLine(rest));
  if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) return std::nullopt;
  std::string label(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  std::string end_line = std::string(kEnd) + label + std::string(kDashes);

  std::string body;
  bool in_headers = true;
  while (!rest.empty()) {
    std::string_view line = trimSpace(nextLine(rest));
    if (line == end_line) {
      auto bytes = misc::StdEncoding.DecodeString(body);
      if (!bytes) return std::nullopt;
      return PemBlock{std::move(label), std::move(*bytes)};
    }
    if (line.starts_with(kDashes)) return std::nullopt;
    if (in_headers && line.find(':') != std::string_view::npos) continue;
    in_headers = false;
    if (line.empty()) continue;
    body.append(line);
  }
  return std::nullopt;
}

// The first well-formed block whose begin line starts a line of the text.
std::optional<PemBlock> firstBlock(std::string_view text) {
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      if (auto block = blockAt(text.substr(at))) return block;
    }
    at += kBegin.size();
  }
  return std::nullopt;
}

// Length of the DER element at the front of `der` (header included), or
// nothing when its header is malformed or claims more than `der` holds.
std::optional<size_t> derElementLength(ByteView der) {
  if (der.size() < 2) return std::nullopt;
  size_t len = der[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | der[2 + i];
    header += n;
  }
  if (len > der.size() - header) return std::nullopt;
  return header + len;
}

const Error& errInvalidPem() {
  static const Error err("Invalid pem data");
  return err;
}

const Error& errInvalidCertificate() {
  static const Error err("Invalid certificate");
  return err;
}

}  // namespace

Result<secsh::crypto::X509Certificate> DecodePEMCertificate(std::string_view pem) {
  auto block = firstBlock(pem);
  if (!block || block->label != "CERTIFICATE") return Fail(errInvalidPem());
  // Every certificate of the block must parse, as a chain would; the first is the one kept.
  std::optional<secsh::crypto::X509Certificate> first;
  ByteView rest(block->bytes);
  while (!rest.empty()) {
    auto len = derElementLength(rest);
    if (!len) return Fail(secsh::crypto::ErrX509Malformed());
    auto cert = secsh::crypto::ParseX509Certificate(rest.first(*len));
    if (!cert) return Fail(cert.error());
    if (!first) first = std::move(*cert);
    rest = rest.subspan(*len);
  }
  if (!first) return Fail(errInvalidCertificate());
  return std::move(*first);
}

std::string EncodePEMCertificate(const secsh::crypto::X509Certificate& cert) {
  if (cert.der.empty()) return {};
  const std::string b64 = misc::StdEncoding.EncodeToString(ByteView(cert.der));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  out.reserve(out.size() + b64.size() + b64.size() / 64 + 32);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace zelvo::util
