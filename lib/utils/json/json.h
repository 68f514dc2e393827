#pragma once
// The one JSON layer of the suite, on nlohmann's ordered_json.
//
// Records declare their fields once, in declaration order, for both
// directions:
//
//   struct LoginRequest {
//     std::string Username;
//     std::string Token;
//     template <typename V, typename S>
//     static void JsonFields(V& v, S& s) {   // S is LoginRequest or const LoginRequest
//       v("username", s.Username, json::kOmitEmpty);
//       v("token", s.Token);
//     }
//   };
//
//   json::Result<LoginRequest> r = json::Decode<LoginRequest>(body);
//   json::Result<std::string> text = json::Encode(req);        // compact
//   json::Result<std::string> pretty = json::Encode(req, json::kIndent);
//
// Reading: keys match exactly first, else without regard to ASCII letter
// case; unknown keys are ignored; null leaves a field empty (an optional one
// absent); a value of the wrong JSON type, a float or out-of-range number for
// an integer, a negative for an unsigned: the whole decode fails. Invalid
// UTF-8 inside texts becomes U+FFFD. Errors name the kind and byte position or
// the key, never the input text (replies carry secrets).
//
// Writing: keys in declaration order; fields marked kOmitEmpty are left out
// when empty (empty text, false, 0, empty list or map, absent optional);
// records are always written, absent optionals as null, empty lists as [].
// `<`, `>`, `&`, U+2028 and U+2029 are escaped; invalid UTF-8 is written as
// \ufffd; NaN and infinities fail. No exception leaves this layer.
//
// Field types: std::string, bool, int32_t, int64_t, uint64_t, double,
// std::vector<T>, std::optional<T>, std::map<std::string, std::string>,
// RawJson, records with JsonFields, and any type with a Codec<T>
// specialisation (see below).

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/strings.h"

namespace zelvo::json {

using Value = nlohmann::ordered_json;
template <typename T>
using Result = zelvo::Result<T>;

enum Omit { kKeep = 0, kOmitEmpty = 1 };
enum Style { kCompact = 0, kIndent = 1 };

// Any JSON value, held as its text and never interpreted: Decode keeps the
// value's bytes as they came (after UTF-8 repair), DecodeValue of a value
// parsed earlier its compact form; Encode writes the same tokens (see
// Writer::Raw). Empty text means absent (written as null).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// Parses one JSON document (nothing but blanks may follow it). Nesting deeper
// than kMaxDepth fails.
inline constexpr int kMaxDepth = 1000;
Result<Value> Parse(std::string_view text);

// Incremental writer used by Encode and by Codec specialisations.
class Writer {
 public:
  explicit Writer(Style style = kCompact) : indent_(style == kIndent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the key of the next value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails (and writes nothing) for NaN and infinities.
  Status Double(double v);
  void Null();
  // A parsed value; fails for non-finite numbers inside it.
  Status Write(const Value& v);
  // JSON text, kept token for token: blanks and indentation follow the style,
  // <, >, & and U+2028/9 inside texts are escaped as String does, numbers and
  // other escapes stay as written. Fails when it is not one JSON value.
  Status Raw(std::string_view text);

  std::string Take() { return std::move(out_); }
  // Room for `bytes` of text, so a text that fits is never moved: the one
  // buffer is all a caller holding a secret has to wipe.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void BeforeValue();
  void BeginKey();
  void NewLine();
  std::string out_;
  bool indent_;
  int depth_ = 0;
  bool pending_key_ = false;
  std::vector<bool> has_items_;
};

// Writes `v` as JSON text.
Result<std::string> Write(const Value& v, Style style = kCompact);

// Hook for custom field types: specialise with
//   static void Encode(Writer&, const T&) or static Status Encode(Writer&, const T&);
//   static Status Decode(const Value&, T&);   // not called for null
//   static bool IsEmpty(const T&);
template <typename T>
struct Codec;

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct ProbeVisitor {
  template <typename T>
  void operator()(const char*, T&, Omit = kKeep) {}
};

template <typename T>
concept Record = requires(ProbeVisitor& v, T& t) {
  T::JsonFields(v, t);
};
template <typename T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};

// What a decode target reads of a JSON document, so Decode builds only that:
// a record names its fields (any other key is skipped unbuilt), a list its
// items, a raw value keeps its source bytes, a text, number or bool only a
// scalar (a list or object there is built empty, which fails the decode by its
// kind); everything else (maps, Codec types) is kept whole.
struct Shape;
using ShapeFn = const Shape& (*)();
struct Shape {
  enum Kind { kAny, kRecord, kList, kRaw, kScalar };
  Kind kind = kAny;
  ShapeFn item = nullptr;                                    // kList
  std::vector<std::pair<std::string_view, ShapeFn>> fields;  // kRecord
};
template <typename T>
const Shape& ShapeOf();

struct ShapeVisitor {
  Shape& shape;
  template <typename T>
  void operator()(const char* name, const T&, Omit = kKeep) {
    shape.fields.emplace_back(name, &ShapeOf<T>);
  }
};

// Shapes refer to each other through functions, so a record that holds
// itself (through a list) is no recursion at start.
template <typename T>
const Shape& ShapeOf() {
  static const Shape shape = [] {
    Shape s;
    if constexpr (std::is_same_v<T, RawJson>) {
      s.kind = Shape::kRaw;
    } else if constexpr (IsOptional<T>::value) {
      s = ShapeOf<typename T::value_type>();
    } else if constexpr (IsVector<T>::value) {
      s.kind = Shape::kList;
      s.item = &ShapeOf<typename T::value_type>;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      s.kind = Shape::kScalar;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> || HasCodec<T>) {
      s.kind = Shape::kAny;
    } else {
      static_assert(Record<T>, "no JSON decoding for this type");
      s.kind = Shape::kRecord;
      ShapeVisitor visitor{s};
      T probe{};
      T::JsonFields(visitor, probe);
    }
    return s;
  }();
  return shape;
}

// How many entries a shaped parse builds (see Bounds): `records` of any
// kind, and `quarters` of a record each, a scalar list item taking one and
// any other entry four.
struct RecordBudget {
  size_t records = std::numeric_limits<size_t>::max();
  size_t quarters = std::numeric_limits<size_t>::max();
};

// Parses `text` like Parse, building only what `shape` reads. A raw value is
// held as a binary value of its source bytes (after UTF-8 repair). Past
// `budget` it fails with ErrTooManyRecords() as the next entry starts.
Result<Value> ParseShaped(std::string_view text, const Shape& shape, const RecordBudget& budget = {});

Error TypeError(std::string_view want, const Value& got);
Error RangeError(std::string_view want);
Error FieldError(std::string_view key, const Error& cause);
const char* KindName(const Value& v);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson> || IsVector<T>::value ||
                std::is_same_v<T, std::map<std::string, std::string>>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;  // records are always written
  }
}

template <typename T>
Status EncodeAny(Writer& w, const T& v);

template <typename T>
Status DecodeAny(const Value& j, T& out);

struct EncodeVisitor {
  Writer& w;
  Status st;
  template <typename T>
  void operator()(const char* key, const T& v, Omit omit = kKeep) {
    if (!st) return;
    if (omit == kOmitEmpty && IsEmpty(v)) return;
    w.Key(key);
    st = EncodeAny(w, v);
  }
};

struct DecodeVisitor {
  std::string_view key;
  const Value* value;
  bool fold;
  bool found = false;
  Status st;
  template <typename T>
  void operator()(const char* name, T& field, Omit = kKeep) {
    if (found) return;
    if (fold ? EqualFoldAscii(name, key) : key == name) {
      found = true;
      st = DecodeAny(*value, field);
      if (!st) st = Fail(FieldError(name, st.error()));
    }
  }
};

template <typename T>
Status EncodeAny(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.text.empty()) {
      w.Null();
      return {};
    }
    return w.Raw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeAny(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      if (auto st = EncodeAny(w, item); !st) return st;
    }
    w.EndArray();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    w.BeginObject();
    for (const auto& [k, item] : v) {
      w.Key(k);
      w.String(item);
    }
    w.EndObject();
  } else if constexpr (HasCodec<T>) {
    if constexpr (std::is_void_v<decltype(Codec<T>::Encode(w, v))>) {
      Codec<T>::Encode(w, v);
    } else {
      return Codec<T>::Encode(w, v);
    }
  } else {
    static_assert(Record<T>, "no JSON encoding for this type");
    w.BeginObject();
    EncodeVisitor visitor{w, {}};
    T::JsonFields(visitor, v);
    if (!visitor.st) return visitor.st;
    w.EndObject();
  }
  return {};
}

template <typename T>
Status DecodeInt(const Value& j, T& out) {
  // Unsigned first: nlohmann also reports unsigned values as integers.
  if (const auto* u = j.get_ptr<const Value::number_unsigned_t*>()) {
    if (!std::in_range<T>(*u)) return Fail(RangeError("integer"));
    out = static_cast<T>(*u);
    return {};
  }
  if (const auto* i = j.get_ptr<const Value::number_integer_t*>()) {
    if (!std::in_range<T>(*i)) return Fail(RangeError("integer"));
    out = static_cast<T>(*i);
    return {};
  }
  if (j.is_number_float()) return Fail(RangeError("integer"));
  return Fail(TypeError("number", j));
}

template <typename T>
Status DecodeAny(const Value& j, T& out) {
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* s = j.get_ptr<const Value::string_t*>();
    if (!s) return Fail(TypeError("string", j));
    out = *s;
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* b = j.get_ptr<const Value::boolean_t*>();
    if (!b) return Fail(TypeError("bool", j));
    out = *b;
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = j.get_ptr<const Value::number_float_t*>()) {
      if (!std::isfinite(*d)) return Fail(RangeError("number"));
      out = *d;
    } else if (const auto* u = j.get_ptr<const Value::number_unsigned_t*>()) {
      out = static_cast<double>(*u);
    } else if (const auto* i = j.get_ptr<const Value::number_integer_t*>()) {
      out = static_cast<double>(*i);
    } else {
      return Fail(TypeError("number", j));
    }
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInt(j, out);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (const auto* bytes = j.get_ptr<const Value::binary_t*>()) {
      out.text.assign(bytes->begin(), bytes->end());
      return {};
    }
    // A value parsed earlier has no source bytes: its compact form.
    auto text = Write(j);
    if (!text) return Fail(text.error());
    out.text = std::move(*text);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    return DecodeAny(j, *out);
  } else if constexpr (IsVector<T>::value) {
    const auto* arr = j.get_ptr<const Value::array_t*>();
    if (!arr) return Fail(TypeError("array", j));
    out.clear();
    out.reserve(arr->size());
    for (const auto& item : *arr) {
      out.emplace_back();
      if (auto st = DecodeAny(item, out.back()); !st) return st;
    }
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    const auto* obj = j.get_ptr<const Value::object_t*>();
    if (!obj) return Fail(TypeError("object", j));
    out.clear();
    for (const auto& [k, item] : *obj) {
      std::string s;
      if (auto st = DecodeAny(item, s); !st) return st;
      out[k] = std::move(s);
    }
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::Decode(j, out);
  } else {
    static_assert(Record<T>, "no JSON decoding for this type");
    const auto* obj = j.get_ptr<const Value::object_t*>();
    if (!obj) return Fail(TypeError("object", j));
    for (const auto& [k, item] : *obj) {
      DecodeVisitor exact{k, &item, false, false, {}};
      T::JsonFields(exact, out);
      if (!exact.st) return exact.st;
      if (exact.found) continue;
      DecodeVisitor folded{k, &item, true, false, {}};
      T::JsonFields(folded, out);
      if (!folded.st) return folded.st;
    }
  }
  return {};
}

}  // namespace detail

// The error of an allocation that failed inside this layer.
Error OutOfMemory();

// How much of a document a bounded Decode takes on, so that a reply full of
// junk costs a bounded multiple of what arrived: at most `bytes` of text (a
// longer one is refused unread) and at most `records` entries built in all,
// counting the items of every list at any depth and the members of every
// object kept whole (a map's, a Codec type's); a record's own fields do not
// count. With `textPerRecord`, a text also holds no more entries than its
// size pays for: one per `textPerRecord` bytes past the first kFreeRecords,
// a scalar list item (a name, a number) counting a quarter of one, as it
// costs that much less to build. That is what keeps a short reply of empty
// records `{}` (three bytes each) from costing a hundred times its size.
// The entry past the last one allowed ends the parse as it starts, before it
// is built. Values the target does not read are skipped unbuilt and never
// count.
struct Bounds {
  static constexpr size_t kFreeRecords = 64;

  size_t bytes = std::numeric_limits<size_t>::max();
  size_t records = std::numeric_limits<size_t>::max();
  size_t textPerRecord = 0;

  // The records a text of `size` bytes may hold, scalars aside: what a
  // refusal for too many names.
  constexpr size_t RecordsFor(size_t size) const {
    if (textPerRecord == 0) return records;
    return std::min(records, kFreeRecords + size / textPerRecord);
  }
  constexpr detail::RecordBudget BudgetFor(size_t size) const {
    if (textPerRecord == 0) return {.records = records};
    return {.records = records, .quarters = 4 * RecordsFor(size)};
  }
};
// The refusals of a bounded Decode (compare with ==), for the caller to name
// in a text of its own.
const Error& ErrTooManyBytes();    // "JSON text too long"
const Error& ErrTooManyRecords();  // "JSON text holds too many records"

// Decodes a parsed value into `out` (fields not in the input keep their values).
template <typename T>
Status DecodeValue(const Value& v, T& out) {
  try {
    return detail::DecodeAny(v, out);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
}

// Decodes JSON text into a fresh T.
// Values that T does not read are skipped without being built.
template <typename T>
Result<T> Decode(std::string_view text, const Bounds& bounds = {}) {
  if (text.size() > bounds.bytes) return Fail(ErrTooManyBytes());
  try {
    auto parsed = detail::ParseShaped(text, detail::ShapeOf<T>(), bounds.BudgetFor(text.size()));
    if (!parsed) return Fail(parsed.error());
    T out{};
    if (auto st = detail::DecodeAny(*parsed, out); !st) return Fail(st.error());
    return out;
  } catch (const std::bad_alloc&) {
    // A reply too big for the memory left fails its request, not the program.
    return Fail(OutOfMemory());
  }
}

// Encodes `v` (a record or any field type) as JSON text, in a buffer of
// `capacity` bytes from the start (see Writer::Reserve).
template <typename T>
Result<std::string> Encode(const T& v, Style style = kCompact, size_t capacity = 0) {
  try {
    Writer w(style);
    w.Reserve(capacity);
    if (auto st = detail::EncodeAny(w, v); !st) return Fail(st.error());
    return w.Take();
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
}

}  // namespace zelvo::json
