// Reading JSON: nlohmann's SAX events build only the parts of a document that
// the decode target reads, so a reply full of values nobody reads costs the
// time to lex it and little memory.
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/json/json.h"
#include "lib/utils/json/json_internal.h"

namespace zelvo::json {
namespace {

using internal::Blank;
using internal::ScalarEnd;
using internal::StringEnd;

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, the way
// lenient decoders read texts; returns false when nothing needed replacing.
bool SanitizeUtf8(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    const size_t n = DecodeUtf8(in, i).len;
    if (n == 0) break;
    i += n;
  }
  if (i == in.size()) return false;
  out.reserve(in.size() + 16);
  out.assign(in.substr(0, i));
  while (i < in.size()) {
    const size_t n = DecodeUtf8(in, i).len;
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

// The code unit of the escape "\uXXXX" at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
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

// A pointer into the text that tells, through `seen`, how far nlohmann's lexer
// has read: the SAX events carry no positions, and raw values need their bytes.
class TrackedIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIter(const char* p, const char** seen) : p_(p), seen_(seen) {}
  reference operator*() const { return *p_; }
  TrackedIter& operator++() {
    *seen_ = ++p_;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIter& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** seen_;
};

// Objects with more members than this get a key index while they are built,
// so a reply with many keys costs no more than linear time.
constexpr size_t kIndexFrom = 16;

const detail::Shape& SkipAllShape() {
  static const detail::Shape s{detail::Shape::kRecord, nullptr, {}};
  return s;
}

// The SAX handler. Values in a skipped or raw subtree only count depth; a raw
// value becomes a binary value holding its source bytes.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Builder(std::string_view text, const detail::Shape& shape, const char* const* seen, const detail::RecordBudget& budget)
      : text_(text), root_shape_(&shape), seen_(seen), last_(text.data()), records_left_(budget.records),
        quarters_left_(budget.quarters) {}

  bool null() { return Scalar(Value(nullptr)); }
  bool boolean(bool b) { return Scalar(Value(b)); }
  bool number_integer(number_integer_t v) { return Scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(Value(v)); }
  bool string(string_t& s) { return Scalar(Value(std::move(s))); }
  bool binary(binary_t&) { return Seen(); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex);

  Value Take() { return std::move(root_); }
  Error TakeError() { return std::move(error_); }

 private:
  struct Frame {
    Value* value;
    const detail::Shape* shape;
    std::unordered_map<std::string, size_t> index;  // from kIndexFrom members on
  };
  struct Slot {
    Value* value;  // null: skip the value
    const detail::Shape* shape;
  };

  bool Seen() {
    last_ = *seen_;
    return true;
  }
  // Where the value that starts now goes (a scalar unless `container`); past
  // the record bound, nowhere (and over_ is set).
  Slot Place(bool container);
  // Counts one more list item or member of an object kept whole, a scalar
  // item a quarter of the others against the text's share; false past the
  // bound, which then is the parse's error.
  bool CountRecord(bool scalar = false);
  Value* Member(Frame& f, string_t&& key);
  // Start of the value that starts now: past the separators after the last event.
  size_t ValueStart() const;
  bool Scalar(Value&& v);
  bool Open(bool object);
  bool Close();
  void SetRaw(Value* slot, size_t begin, size_t end) {
    const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
    *slot = Value::binary(binary_t::container_type(p + begin, p + end));
  }

  std::string_view text_;
  const detail::Shape* root_shape_;
  const char* const* seen_;
  const char* last_;
  Value root_;
  std::vector<Frame> stack_;
  Slot next_{nullptr, nullptr};  // set by key()
  size_t skip_ = 0;              // depth inside a skipped or raw container
  Value* raw_slot_ = nullptr;    // the raw container being skipped, if any
  size_t raw_begin_ = 0;
  size_t records_left_;
  size_t quarters_left_;
  bool over_ = false;
  Error error_{"invalid JSON"};
};

bool Builder::CountRecord(bool scalar) {
  const size_t quarters = scalar ? 1 : 4;
  if (records_left_ == 0 || quarters_left_ < quarters) {
    over_ = true;
    error_ = ErrTooManyRecords();
    return false;
  }
  --records_left_;
  quarters_left_ -= quarters;
  return true;
}

size_t Builder::ValueStart() const {
  size_t i = static_cast<size_t>(last_ - text_.data());
  if (i == 0 && text_.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < text_.size() && (Blank(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
  return i;
}

Builder::Slot Builder::Place(bool container) {
  if (stack_.empty()) return {&root_, root_shape_};
  Frame& top = stack_.back();
  if (top.value->is_object()) return std::exchange(next_, Slot{nullptr, nullptr});
  if (!CountRecord(!container)) return {nullptr, nullptr};
  const detail::Shape* item = top.shape->kind == detail::Shape::kList ? &top.shape->item() : &internal::AnyShape();
  auto& arr = *top.value->get_ptr<Value::array_t*>();
  arr.emplace_back();
  return {&arr.back(), item};
}

Value* Builder::Member(Frame& f, string_t&& key) {
  // A repeated key keeps its first place and its last value, as nlohmann's own parser does.
  auto& members = static_cast<Value::object_t::Container&>(*f.value->get_ptr<Value::object_t*>());
  if (members.size() < kIndexFrom) {
    for (auto& [k, v] : members) {
      if (k == key) return &(v = Value());
    }
  } else {
    if (f.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
    if (auto it = f.index.find(key); it != f.index.end()) return &(members[it->second].second = Value());
    f.index.emplace(key, members.size());
  }
  members.emplace_back(std::move(key), Value());
  return &members.back().second;
}

bool Builder::key(string_t& k) {
  if (skip_ > 0) return Seen();
  Frame& top = stack_.back();
  const detail::Shape* shape = &internal::AnyShape();
  if (top.shape->kind == detail::Shape::kRecord) {
    // The field Decode will fill: an exact name first, else one that matches without case.
    shape = nullptr;
    for (const auto& [name, fn] : top.shape->fields) {
      if (name == k) {
        shape = &fn();
        break;
      }
    }
    for (size_t i = 0; shape == nullptr && i < top.shape->fields.size(); ++i) {
      if (EqualFoldAscii(top.shape->fields[i].first, k)) shape = &top.shape->fields[i].second();
    }
    if (shape == nullptr) {
      next_ = {nullptr, nullptr};
      return Seen();
    }
  } else if (!CountRecord()) {
    return false;
  }
  next_ = {Member(top, std::move(k)), shape};
  return Seen();
}

bool Builder::Scalar(Value&& v) {
  if (skip_ > 0) return Seen();
  const Slot slot = Place(false);
  if (over_) return false;
  if (slot.value == nullptr) return Seen();
  if (slot.shape->kind == detail::Shape::kRaw && !v.is_null()) {
    const size_t begin = ValueStart();
    const size_t end = begin < text_.size() && text_[begin] == '"' ? StringEnd(text_, begin) : ScalarEnd(text_, begin);
    SetRaw(slot.value, begin, end);
  } else {
    *slot.value = std::move(v);
  }
  return Seen();
}

bool Builder::Open(bool object) {
  if (skip_ > 0) {
    ++skip_;
    return Seen();
  }
  const Slot slot = Place(true);
  if (over_) return false;
  if (slot.value == nullptr) {
    skip_ = 1;
    return Seen();
  }
  const auto kind = slot.shape->kind;
  if (kind == detail::Shape::kRaw) {
    raw_slot_ = slot.value;
    raw_begin_ = static_cast<size_t>(*seen_ - text_.data()) - 1;
    skip_ = 1;
    return Seen();
  }
  *slot.value = object ? Value::object() : Value::array();
  // A container of the wrong kind fails the decode by its kind alone.
  if ((object && kind == detail::Shape::kList) || (!object && kind == detail::Shape::kRecord) ||
      kind == detail::Shape::kScalar) {
    skip_ = 1;
    return Seen();
  }
  stack_.push_back(Frame{slot.value, slot.shape, {}});
  return Seen();
}

bool Builder::Close() {
  if (skip_ > 0) {
    if (--skip_ == 0 && raw_slot_ != nullptr) {
      SetRaw(std::exchange(raw_slot_, nullptr), raw_begin_, static_cast<size_t>(*seen_ - text_.data()));
    }
    return Seen();
  }
  stack_.pop_back();
  return Seen();
}

bool Builder::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  // nlohmann's own message quotes the input: keep only where it failed.
  if (dynamic_cast<const Value::out_of_range*>(&ex) != nullptr) {
    error_ = Error("invalid JSON: number out of range");
  } else if (position >= text_.size() + 1 || text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    error_ = Error("unexpected end of JSON input");
  } else {
    error_ = Error(Format("invalid JSON: syntax error at byte %d", position > 0 ? position - 1 : 0));
  }
  return false;
}

// Repairs `text` into `storage` when needed and checks its depth.
Status Prepare(std::string_view& text, std::string& storage) {
  std::string repaired;
  if (SanitizeUtf8(text, storage)) text = storage;
  if (RepairSurrogates(text, repaired)) {
    storage = std::move(repaired);
    text = storage;
  }
  if (const size_t at = TooDeepAt(text); at != std::string_view::npos) {
    return Fail(Format("invalid JSON: nesting too deep at byte %d", at));
  }
  return {};
}

Result<Value> Run(std::string_view text, const detail::Shape& shape, const detail::RecordBudget& budget = {}) {
  const char* seen = text.data();
  Builder builder(text, shape, &seen, budget);
  try {
    if (!Value::sax_parse(TrackedIter(text.data(), &seen), TrackedIter(text.data() + text.size(), &seen), &builder)) {
      return Fail(builder.TakeError());
    }
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  } catch (const std::exception&) {
    return Fail("invalid JSON");
  }
  return builder.Take();
}

}  // namespace

namespace internal {

const detail::Shape& AnyShape() {
  static const detail::Shape s;
  return s;
}

Status Check(std::string_view text, std::string& storage, std::string_view& parsed) {
  if (auto st = Prepare(text, storage); !st) return st;
  parsed = text;
  if (auto v = Run(text, SkipAllShape()); !v) return Fail(v.error());
  return {};
}

}  // namespace internal

namespace detail {

Result<Value> ParseShaped(std::string_view text, const Shape& shape, const RecordBudget& budget) {
  std::string storage;
  if (auto st = Prepare(text, storage); !st) return Fail(st.error());
  return Run(text, shape, budget);
}

}  // namespace detail
}  // namespace zelvo::json
