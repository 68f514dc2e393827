/*
 * Implements the header, escaping, query, request-error and URL helpers that the service clients
 * use to build and check requests. Header lookups scan the field list in order, comparing names
 * with ASCII case folding. The escapers share one unreserved-byte test and one %XX writer. A
 * single unescape routine serves queries, paths, fragments and host checks, differing only in
 * whether "+" becomes a blank. ParseUrl peels the text from the outside in (fragment, scheme,
 * query, authority, path) and wraps any failure in an error naming the input; Url's accessors read
 * the fields it fills.
 */
#include "lib/utils/http/http.h"

#include <array>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/encoding/base64.h"

namespace zelvo::http {

namespace {

// The unreserved bytes of RFC 3986, which both escapers keep as they are.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes one byte as %XX: '/' (0x2F) gives "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// A '%' needs two hex digits after it. "%41" gives "A" and "%00" gives a NUL byte, while "a%4"
// fails quoting the slice "%4", which is at most three bytes from the '%'.
Result<std::string> unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return Fail(Format("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "POST" becomes "Post" and "get" becomes "Get": the first byte is upper-cased if it is a-z, and
// the rest are lower-cased.
std::string methodOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op.push_back(i == 0 ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) : ToLowerAscii(c));
  }
  return op;
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFoldAscii(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

// Every match is erased before one field is appended, so the field moves to the end and takes the
// spelling of `name`.
void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return EqualFoldAscii(h.name, name); });
  headers.push_back(Header{std::string(name), std::string(value)});
}

// Rejects bytes below 0x20 except tab, and 0x7F; bytes from 0x80 up pass.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenSpecials = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              kTokenSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

const Error& ErrRequestCancelled() {
  static const Error err("request cancelled");
  return err;
}

Error RequestError(std::string_view method, std::string_view url, const Error& cause) {
  return Error(Format("%s %q", methodOp(method), url), cause);
}

const Error* RequestErrorCause(const Error& err) {
  const Error* cause = err.Cause();
  if (!cause) return nullptr;
  // The text is `Op "URL"`: a capital, lower-case letters, a blank, a quoted text.
  std::string_view t = err.Text();
  // Only the shape is checked: a capital, then lower-case letters, then a blank and a quote, with
  // the text ending in a quote. `Get "u"` passes; an error with no cause never does.
  if (t.size() < 4 || t[0] < 'A' || t[0] > 'Z' || t.back() != '"') return nullptr;
  size_t i = 1;
  while (i < t.size() && t[i] >= 'a' && t[i] <= 'z') ++i;
  if (i + 1 >= t.size() || t[i] != ' ' || t[i + 1] != '"' || i + 2 >= t.size()) return nullptr;
  return cause;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

// "a b+c/d" becomes "a%20b+c%2Fd". The "+" stays, and PathUnescape keeps it as "+".
std::string PathEscape(std::string_view text) {
  static constexpr std::string_view kKept = "$&+:=@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

// The key is escaped once and repeated for each of its values, with "&" only between pairs. {"a":
// ["1", "2"], "b": [""]} gives "a=1&a=2&b=", and a key with no values writes nothing.
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// A bad pair is skipped and the scan goes on, but then only the first error is returned and all
// the values are dropped. A pair holding ";" is refused whole, and empty pairs, as in "a=1&&b=2",
// are passed over.
Result<Values> ParseQuery(std::string_view query) {
  Values values;
  std::optional<Error> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    // With no "=", the whole pair is the key and the value is "".
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  if (first) return Fail(*first);
  return values;
}

// "a" and "b" give "Basic YTpi", the base64 of "a:b".
std::string BasicCredentials(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + misc::StdEncoding.EncodeToString(plain);
}

// A password with an unencoded "/", "?" or "#" would end the authority early
// for a URL parser: up to the last "@" of the text is dropped, so no part of
// it can show, though a path with an "@" loses its start too.
std::string WithoutUserInfo(std::string_view text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

// When bracketed, the result is the text between "[" and the first "]", or everything after "["
// when nothing closes it. Otherwise it is everything before the last ":", e.g. "h:8443" gives "h";
// with no ":" it is the whole host.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

// Searches from the "]" when bracketed, else from the first ":": "[::1]:443" and "h:443" both give
// "443", while "[::1]" and "h" give "".
std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

// Splits like ParseQuery but never fails: pairs with ";" or a bad escape are dropped, and the
// pairs after them still count.
Values Url::Query() const {
  Values values;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

namespace {

// "scheme:" at the front, or "" when the text has none; fails on a leading ":".
Result<std::string> splitScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      std::string scheme = ToLowerAscii(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

// A bracketed host takes its name from between the brackets and allows only ":" and digits after
// "]"; any other host splits at its last ":". "h:80x" fails with port ":80x", and "[::1]x" fails
// with port "x".
Status checkHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Format("invalid port %q after host", after));
      port = after.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return Fail(Format("invalid port %q after host", port));
    }
    port.remove_prefix(1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Format("invalid port %q after host", ":" + std::string(port)));
  }
  for (unsigned char c : name) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`' || c == '/' || c == '?' || c == '#') {
      return Fail(Format("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
  }
  // A "%" in the name must begin a valid escape, though the host is stored undecoded.
  if (name.find('%') != std::string_view::npos) {
    auto unescaped = unescape(name, false);
    if (!unescaped) return Fail(unescaped.error());
  }
  return {};
}

Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut at the first "#" before anything else, so a "?" or "//" after it stays in
  // the fragment. It is checked for escapes but kept raw.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(frag.error());
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto scheme = splitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  url.scheme = *scheme;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A reference with no scheme may not have ":" in its first segment: "1a:b" fails, while "./1a:b"
  // and "/a:b" pass.
  if (url.scheme.empty() && !rest.empty() && rest.front() != '/') {
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    // Userinfo ends at the last "@" of the authority, so an "@" inside a password stays in
    // userinfo: "//u:p@x@h:1" gives userinfo "u:p@x" and host "h:1".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto ok = checkHost(authority); !ok) return Fail(ok.error());
    url.host = std::string(authority);
  }
  auto path = unescape(rest, false);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  url.raw_path = std::string(rest);
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto url = parseUrl(text);
  // Every failure is wrapped under a text that quotes the input, so the caller sees which URL was
  // refused.
  if (!url) return Fail(Format("parse %q", text), url.error());
  return url;
}

}  // namespace zelvo::http
