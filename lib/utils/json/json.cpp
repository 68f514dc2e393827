#include "lib/utils/json/json.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <unordered_map>

#include "lib/base/format.h"

namespace zelvo::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not
// begin one (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t RuneLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, the way
// lenient decoders read texts; returns false when nothing needed replacing.
bool SanitizeUtf8(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    const size_t n = RuneLen(in, i);
    if (n == 0) break;
    i += n;
  }
  if (i == in.size()) return false;
  out.reserve(in.size() + 16);
  out.assign(in.substr(0, i));
  while (i < in.size()) {
    const size_t n = RuneLen(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Rewrites escaped UTF-16 surrogates that do not form a pair as "\ufffd" (the
// same length), so such texts read as U+FFFD like invalid UTF-8 does instead of
// failing the whole document. Returns false when nothing needed rewriting.
bool RepairSurrogates(std::string_view in, std::string& out) {
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(in, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character (a \u escape's digits are plain characters)
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = EscapedUnit(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!changed) {
      out.assign(in);
      changed = true;
    }
    out.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return changed;
}

// Position of the first bracket nested deeper than kMaxDepth, or npos.
size_t TooDeepAt(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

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
    const size_t n = RuneLen(s, i);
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

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token that opens at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return std::min(i + 1, s.size());
}

// End of the number or literal token that starts at s[i].
size_t ScalarEnd(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':' && !Blank(s[i])) ++i;
  return i;
}

// Appends valid JSON text without the blanks between its tokens, escaping <,
// >, &, U+2028 and U+2029 inside texts; every other byte stays as it is.
void AppendCompact(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (!Blank(c)) out.push_back(c);
      in_string = c == '"';
      continue;
    }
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
      in_string = c != '"';
    }
  }
}

// Finds the source bytes of one value of a parsed document by walking the
// text and the document side by side. The text is known to be valid JSON.
class SpanFinder {
 public:
  SpanFinder(std::string_view text, const Value* target) : s_(text), target_(target) {}

  std::optional<std::string_view> Find(const Value& root) {
    if (Walk(SkipBlanks(0), &root, 0)) return found_;
    return std::nullopt;
  }

 private:
  size_t SkipBlanks(size_t i) const {
    while (i < s_.size() && Blank(s_[i])) ++i;
    return i;
  }

  size_t ValueEnd(size_t i) const {
    if (i >= s_.size()) return i;
    if (s_[i] == '"') return StringEnd(s_, i);
    if (s_[i] == '{' || s_[i] == '[') {
      int depth = 0;
      while (i < s_.size()) {
        const char c = s_[i];
        if (c == '"') {
          i = StringEnd(s_, i);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      return i;
    }
    return ScalarEnd(s_, i);
  }

  // The key that the string token `tok` spells.
  static std::string KeyText(std::string_view tok) {
    if (tok.size() < 2) return {};
    if (tok.find('\\') == std::string_view::npos) return std::string(tok.substr(1, tok.size() - 2));
    try {
      const Value v = Value::parse(tok.begin(), tok.end());
      if (const auto* str = v.get_ptr<const Value::string_t*>()) return *str;
    } catch (const std::exception&) {
    }
    return {};
  }

  // Walks the value that starts at s_[i], which the document holds as `v`
  // (null for one it dropped); true once the target is found.
  bool Walk(size_t i, const Value* v, int depth) {
    const size_t end = ValueEnd(i);
    if (v == target_) {
      found_ = s_.substr(i, end - i);
      return true;
    }
    if (v == nullptr || i >= s_.size() || depth > kMaxDepth) return false;
    if (s_[i] == '[') {
      const auto* arr = v->get_ptr<const Value::array_t*>();
      size_t n = 0;
      for (size_t k = SkipBlanks(i + 1); k < end && s_[k] != ']'; ++n) {
        const Value* item = arr != nullptr && n < arr->size() ? &(*arr)[n] : nullptr;
        if (Walk(k, item, depth + 1)) return true;
        k = SkipBlanks(ValueEnd(k));
        if (k < end && s_[k] == ',') k = SkipBlanks(k + 1);
      }
      return false;
    }
    if (s_[i] != '{') return false;
    const auto* obj = v->get_ptr<const Value::object_t*>();
    if (obj == nullptr) return false;
    // A repeated key keeps its last value, so only the last occurrence counts.
    std::vector<std::pair<std::string, size_t>> members;
    std::unordered_map<std::string_view, size_t> last;
    for (size_t k = SkipBlanks(i + 1); k < end && s_[k] == '"';) {
      const size_t key_end = StringEnd(s_, k);
      std::string key = KeyText(s_.substr(k, key_end - k));
      k = SkipBlanks(key_end);
      if (k < end && s_[k] == ':') k = SkipBlanks(k + 1);
      members.emplace_back(std::move(key), k);
      k = SkipBlanks(ValueEnd(k));
      if (k < end && s_[k] == ',') k = SkipBlanks(k + 1);
    }
    for (size_t m = 0; m < members.size(); ++m) last[members[m].first] = m;
    for (size_t m = 0; m < members.size(); ++m) {
      if (last[members[m].first] != m) continue;
      const auto it = obj->find(members[m].first);
      if (it == obj->end()) continue;
      if (Walk(members[m].second, &it->second, depth + 1)) return true;
    }
    return false;
  }

  std::string_view s_;
  const Value* target_;
  std::string_view found_;
};

thread_local const detail::Source* current_source = nullptr;

}  // namespace

namespace detail {

SourceScope::SourceScope(const Source* src) : saved_(current_source) { current_source = src; }
SourceScope::~SourceScope() { current_source = saved_; }

Result<std::string> RawText(const Value& v) {
  if (current_source != nullptr && current_source->root != nullptr) {
    if (auto span = SpanFinder(current_source->text, &v).Find(*current_source->root)) return std::string(*span);
  }
  return Write(v);
}

}  // namespace detail

namespace {

Result<Value> ParseRepaired(std::string_view text) {
  if (const size_t at = TooDeepAt(text); at != std::string_view::npos) {
    return Fail(Format("invalid JSON: nesting too deep at byte %d", at));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // nlohmann's own message quotes the input: keep only where it failed.
    if (e.byte >= text.size() + 1 || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    return Fail(Format("invalid JSON: syntax error at byte %d", e.byte > 0 ? e.byte - 1 : 0));
  } catch (const nlohmann::ordered_json::out_of_range&) {
    return Fail("invalid JSON: number out of range");
  } catch (const std::exception&) {
    return Fail("invalid JSON");
  }
}

}  // namespace

namespace detail {

Result<Value> ParseSource(std::string_view text, std::string& storage, std::string_view& parsed) {
  std::string repaired;
  if (SanitizeUtf8(text, storage)) text = storage;
  if (RepairSurrogates(text, repaired)) {
    storage = std::move(repaired);
    text = storage;
  }
  parsed = text;
  return ParseRepaired(text);
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  std::string storage;
  std::string_view parsed;
  return detail::ParseSource(text, storage, parsed);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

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
  if (!std::isfinite(v))
    return Fail(Format("json: unsupported value: %s", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  BeforeValue();
  // Plain decimals in the usual range, shortest exponent form outside it.
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"
    const size_t n = s.size();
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
  auto v = detail::ParseSource(text, storage, parsed);
  if (!v) return std::unexpected(v.error());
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
        want_key = !in_object.empty() && in_object.back();
        ++i;
        continue;
      default:
        break;
    }
    const size_t end = c == '"' ? StringEnd(t, i) : ScalarEnd(t, i);
    if (want_key) {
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
  if (auto st = w.Write(v); !st) return std::unexpected(st.error());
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

Error TypeError(std::string_view want, const Value& got) {
  return Error(Format("cannot decode %s as %s", KindName(got), want));
}

Error RangeError(std::string_view want) { return Error(Format("number is not a valid %s here", want)); }

Error FieldError(std::string_view key, const Error& cause) { return Error(Format("field %q", key), cause); }

}  // namespace detail
}  // namespace zelvo::json
