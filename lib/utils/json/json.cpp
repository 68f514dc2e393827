/*
 * Turns JSON values into text and re-emits raw JSON. Writer keeps a stack with one flag per open
 * object or array that says whether a comma is due, a depth for two-space indentation, and a
 * pending-key flag so the value after Key adds no separator. Write walks a Value recursively
 * through these calls. Raw feeds already-checked text token by token through the same calls, so
 * its layout follows the writer's style. Strings never carry raw <, >, &, U+2028 or U+2029.
 */
#include "lib/utils/json/json.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/json/json_internal.h"

namespace zelvo::json {
namespace internal {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token that opens at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  // A backslash skips the byte after it, so an escaped quote does not end the token. For "a\"b"
  // starting at 0, the loop stops at the last quote, index 5, and returns 6.
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  // Clamped for an unterminated string, or for a trailing backslash that pushed i past the end.
  return std::min(i + 1, s.size());
}

// End of the number or literal token that starts at s[i].
size_t ScalarEnd(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':' && !Blank(s[i])) ++i;
  return i;
}

}  // namespace internal

namespace {

using internal::Blank;
using internal::ScalarEnd;
using internal::StringEnd;

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = DecodeUtf8(s, i).len;
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Appends valid JSON text without the blanks between its tokens, escaping <,
// >, &, U+2028 and U+2029 inside texts; every other byte stays as it is.
void AppendCompact(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Outside strings, blanks are dropped and every other byte is kept; a quote switches into
    // string mode.
    if (!in_string) {
      if (!Blank(c)) out.push_back(c);
      in_string = c == '"';
      continue;
    }
    // An escape pair is copied as written, so an escaped quote cannot end the string and existing
    // escapes are not doubled.
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(c);
      out.push_back(s[++i]);
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
      out.push_back(kHex[static_cast<uint8_t>(c) & 0xF]);
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
      // An unescaped quote ends string mode; every other byte keeps it.
      in_string = c != '"';
    }
  }
}

}  // namespace

// Only bad_alloc is turned into an Error here; the parsing itself is ParseShaped accepting any
// shape.
Result<Value> Parse(std::string_view text) {
  try {
    return detail::ParseShaped(text, internal::AnyShape());
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
}

Error OutOfMemory() { return Error("out of memory"); }

const Error& ErrTooManyBytes() {
  static const Error err("JSON text too long");
  return err;
}

const Error& ErrTooManyRecords() {
  static const Error err("JSON text holds too many records");
  return err;
}

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

// A value right after Key adds nothing, since Key already wrote its separator. At top level, with
// no open container, nothing is added either. Otherwise a comma goes before every item but the
// first.
void Writer::BeforeValue() {
  if (pending_key_) {
    pending_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (indent_) NewLine();
}

void Writer::BeginKey() {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
  if (indent_) NewLine();
}

void Writer::Key(std::string_view key) {
  BeginKey();
  AppendEscaped(out_, key);
  out_ += indent_ ? ": " : ":";
  pending_key_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
  ++depth_;
}

void Writer::EndObject() {
  // Depth drops before NewLine, so the closing brace lines up with the line that opened the
  // object; an empty object stays {} on one line.
  --depth_;
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && indent_) NewLine();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
  ++depth_;
}

void Writer::EndArray() {
  --depth_;
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && indent_) NewLine();
  out_.push_back(']');
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendEscaped(out_, s);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

Status Writer::Double(double v) {
  // Non-finite values are refused before BeforeValue, so no comma or newline is written for them.
  if (!std::isfinite(v))
    return Fail(Format("json: unsupported value: %s", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  BeforeValue();
  // Plain decimals in the usual range, shortest exponent form outside it.
  const double a = std::fabs(v);
  // For example, 0.5 prints as 0.5, 1e21 as 1e+21, and 1e-7 first as 1e-07; zero always takes the
  // fixed form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"
    const size_t n = s.size();
    // Only the leading zero of a two-digit negative exponent is removed. "1e-07" has n = 5 and
    // becomes "1e-" plus "7"; positive exponents are left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out_.append(s.substr(0, n - 2));
      out_.push_back(s[n - 1]);
      return {};
    }
  }
  out_.append(s);
  return {};
}

Status Writer::Raw(std::string_view text) {
  std::string storage;
  std::string_view parsed;
  // Check validates the text and yields the view to re-emit, which may be held in storage; on
  // failure nothing has been written.
  if (auto st = internal::Check(text, storage, parsed); !st) return st;
  // Token for token through the writer, so blanks and indentation follow the
  // output style while every number and escape stays as written.
  const std::string_view t = parsed;
  std::vector<bool> in_object;
  bool want_key = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (Blank(c) || c == ':') {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
        BeginObject();
        in_object.push_back(true);
        want_key = true;
        ++i;
        continue;
      case '[':
        BeginArray();
        in_object.push_back(false);
        want_key = false;
        ++i;
        continue;
      case '}':
      case ']':
        if (c == '}') {
          EndObject();
        } else {
          EndArray();
        }
        in_object.pop_back();
        want_key = false;
        ++i;
        continue;
      case ',':
        // After a comma inside an object the next token is a key; inside an array it is a value.
        want_key = !in_object.empty() && in_object.back();
        ++i;
        continue;
      default:
        break;
    }
    // Strings end at their closing quote; numbers and literals end at the next structural byte or
    // blank.
    const size_t end = c == '"' ? StringEnd(t, i) : ScalarEnd(t, i);
    if (want_key) {
      // Follows the steps of Key, but copies the key text as written, with its own escapes.
      BeginKey();
      AppendCompact(out_, t.substr(i, end - i));
      out_ += indent_ ? ": " : ":";
      pending_key_ = true;
      want_key = false;
    } else {
      BeforeValue();
      AppendCompact(out_, t.substr(i, end - i));
    }
    i = end;
  }
  return {};
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

// Recursive over the value. A discarded value is written as null, and the first failing item's
// status is returned at once.
Status Writer::Write(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      Null();
      return {};
    case Value::value_t::boolean:
      Bool(*v.get_ptr<const Value::boolean_t*>());
      return {};
    case Value::value_t::number_integer:
      Int(*v.get_ptr<const Value::number_integer_t*>());
      return {};
    case Value::value_t::number_unsigned:
      Uint(*v.get_ptr<const Value::number_unsigned_t*>());
      return {};
    case Value::value_t::number_float:
      return Double(*v.get_ptr<const Value::number_float_t*>());
    case Value::value_t::string:
      String(*v.get_ptr<const Value::string_t*>());
      return {};
    case Value::value_t::array:
      BeginArray();
      for (const auto& item : *v.get_ptr<const Value::array_t*>()) {
        if (auto st = Write(item); !st) return st;
      }
      EndArray();
      return {};
    case Value::value_t::object:
      BeginObject();
      for (const auto& [k, item] : *v.get_ptr<const Value::object_t*>()) {
        Key(k);
        if (auto st = Write(item); !st) return st;
      }
      EndObject();
      return {};
    case Value::value_t::binary:
      return Fail("json: unsupported value: binary");
  }
  return Fail("json: unsupported value");
}

Result<std::string> Write(const Value& v, Style style) {
  Writer w(style);
  // On failure the partial text is dropped and only the error is returned.
  if (auto st = w.Write(v); !st) return Fail(st.error());
  return w.Take();
}

namespace detail {

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// For example, want "string" with a number value gives "cannot decode number as string".
Error TypeError(std::string_view want, const Value& got) {
  return Error(Format("cannot decode %s as %s", KindName(got), want));
}

Error RangeError(std::string_view want) { return Error(Format("number is not a valid %s here", want)); }

Error FieldError(std::string_view key, const Error& cause) { return Error(Format("field %q", key), cause); }

}  // namespace detail
}  // namespace zelvo::json
