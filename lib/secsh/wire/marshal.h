#pragma once
// Record marshaller: writes a described record as a sequence of SSH wire
// values and reads it back.
//
// A record describes its fields, in wire order, with a static member template
// that hands each field to a visitor, optionally with its tags:
//
//   struct ReqForward {
//     int8_t Type = 0;
//     std::string Host;
//     std::string Token;
//     template <typename Self, typename Field>
//     static void Fields(Self& self, Field&& field) {
//       field(self.Type);
//       field(self.Host);
//       field(self.Token, {Marker::kOptionalUnmarshall, "token"});
//     }
//   };
//
// Self is the const record while marshalling and the mutable one while
// unmarshalling. Field kinds and their wire form:
//   bool                      1 byte, any non-zero byte reads as true
//   integers of 1, 2, 4, 8 B  big-endian, two's complement; enums by their underlying type
//   WordInt, WordUint         4 bytes (low 32 bits), read back zero-extended
//   std::string, Bytes        SSH string
//   std::vector<T>            4-byte item count, then each item
//   BigInt                    mpint
//   described record          its fields in order
//   T*                        the pointee in place; a null pointer is neither written nor read
// Floating-point numbers, fixed-size arrays, maps and complex numbers have no
// wire form: they fail at run time with "Marshal: value <kind> not implemented
// yet" (or "Unmarshal: ..."); any other type does not compile.
//
// Stateless free functions; safe on any thread for values no other thread
// changes meanwhile.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::secsh {

// The value of a field's `secsh` tag.
enum class Marker {
  kNone,
  kIgnore,              // neither written nor read
  kIgnoreUnmarshall,    // written, never read: the field keeps its value
  kOptionalUnmarshall,  // reading it may meet the end of input ("EOF"): the field keeps what it got
};

// A field's tags: its marker and its condition text (empty for none).
// Written as `field(self.x, Marker::kIgnore)`, `field(self.x, "cond")` or
// `field(self.x, {Marker::kOptionalUnmarshall, "cond"})`.
struct FieldTags {
  FieldTags() = default;
  FieldTags(Marker m) : secsh(m) {}
  FieldTags(const char* c) : cond(c) {}
  FieldTags(Marker m, std::string_view c) : secsh(m), cond(c) {}
  Marker secsh = Marker::kNone;
  std::string_view cond;
};

// Go-style word-sized integers: 4 bytes on the wire, read back zero-extended
// (a WordInt holding -1 reads back as 4294967295).
struct WordInt {
  int64_t value = 0;
  bool operator==(const WordInt&) const = default;
};
struct WordUint {
  uint64_t value = 0;
  bool operator==(const WordUint&) const = default;
};

// The record that holds a field, as a condition sees it.
class RecordRef {
 public:
  template <typename T>
  explicit RecordRef(const T& record) : record_(&record), type_(&typeid(T)) {}
  // The record when it is a T, else nullptr.
  template <typename T>
  const T* As() const {
    return *type_ == typeid(T) ? static_cast<const T*>(record_) : nullptr;
  }

 private:
  const void* record_;
  const std::type_info* type_;
};

// Answers whether a field with a non-empty condition text takes part.
using Condition = std::function<bool(const RecordRef& record, std::string_view cond)>;

// "Truncated input": a length or count not below the size of the whole input.
const Error& ErrTruncatedInput();

namespace marshal_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsComplex : std::false_type {};
template <typename T>
struct IsComplex<std::complex<T>> : std::true_type {};

// Accepts any field, so that a record's Fields can be probed without a real walk.
struct AnyField {
  template <typename F>
  void operator()(F&, FieldTags = {}) const {}
};

template <typename T>
concept DescribedRecord = std::is_class_v<T> && requires(T& record, AnyField& field) {
  T::Fields(record, field);
};

// The lower-case kind name of a type that has no wire form, or empty.
template <typename T>
constexpr std::string_view UnsupportedKind() {
  if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (IsComplex<T>::value) {
    return sizeof(T) <= 8 ? "complex64" : "complex128";
  } else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) {
    return "array";
  } else if constexpr (IsMap<T>::value) {
    return "map";
  } else {
    return {};
  }
}

template <typename>
inline constexpr bool kNoWireForm = false;

Status MarshalNotImplemented(std::string_view kind);
Status UnmarshalNotImplemented(std::string_view kind);
// The 4-byte length or count of a string, list or big integer, held against `size`.
Result<uint32_t> ReadBoundedLength(Reader& in, size_t size);

inline bool Takes(const Condition* cond, const RecordRef& record, const FieldTags& tags) {
  return cond == nullptr || tags.cond.empty() || (*cond)(record, tags.cond);
}

template <typename T>
Status marshalValue(Bytes& out, const T& v, const Condition* cond);
template <typename T>
Status unmarshalValue(Reader& in, size_t size, T& v, const Condition* cond);

template <typename R>
class MarshalFields {
 public:
  MarshalFields(Bytes& out, const R& record, const Condition* cond) : out_(out), record_(record), cond_(cond) {}
  template <typename F>
  void operator()(const F& field, FieldTags tags = {}) {
    if (!status_ || tags.secsh == Marker::kIgnore) return;
    if (!Takes(cond_, RecordRef(record_), tags)) return;
    status_ = marshalValue(out_, field, cond_);
  }
  Status Done() && { return std::move(status_); }

 private:
  Bytes& out_;
  const R& record_;
  const Condition* cond_;
  Status status_;
};

template <typename R>
class UnmarshalFields {
 public:
  UnmarshalFields(Reader& in, size_t size, const R& record, const Condition* cond)
      : in_(in), size_(size), record_(record), cond_(cond) {}
  template <typename F>
  void operator()(F& field, FieldTags tags = {}) {
    if (!status_ || tags.secsh == Marker::kIgnore || tags.secsh == Marker::kIgnoreUnmarshall) return;
    if (!Takes(cond_, RecordRef(record_), tags)) return;
    Status got = unmarshalValue(in_, size_, field, cond_);
    if (!got && !(got.error() == ErrEOF() && tags.secsh == Marker::kOptionalUnmarshall)) status_ = std::move(got);
  }
  Status Done() && { return std::move(status_); }

 private:
  Reader& in_;
  size_t size_;
  const R& record_;
  const Condition* cond_;
  Status status_;
};

template <typename T>
Status marshalValue(Bytes& out, const T& v, const Condition* cond) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    return marshalValue(out, static_cast<std::underlying_type_t<T>>(v), cond);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t shift = sizeof(T) * 8; shift > 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(u) >> (shift - 8)));
    }
    return {};
  } else if constexpr (std::is_same_v<T, WordInt> || std::is_same_v<T, WordUint>) {
    AppendUint32(out, static_cast<uint32_t>(static_cast<uint64_t>(v.value)));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    EncodeData(out, AsBytes(v));
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    EncodeData(out, ByteView(v));
    return {};
  } else if constexpr (IsVector<T>::value) {
    AppendUint32(out, static_cast<uint32_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
      // Indexing by value also serves std::vector<bool>, whose items are proxies.
      const typename T::value_type& item = v[i];
      if (Status s = marshalValue(out, item, cond); !s) return s;
    }
    return {};
  } else if constexpr (std::is_same_v<T, BigInt>) {
    EncodeBigInt(out, v);
    return {};
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return {};
    return marshalValue(out, *v, cond);
  } else if constexpr (DescribedRecord<T>) {
    MarshalFields<T> walk(out, v, cond);
    T::Fields(v, walk);
    return std::move(walk).Done();
  } else if constexpr (!UnsupportedKind<T>().empty()) {
    return MarshalNotImplemented(UnsupportedKind<T>());
  } else {
    static_assert(kNoWireForm<T>, "this type has no SSH wire form");
    return {};
  }
}

template <typename T>
Status unmarshalValue(Reader& in, size_t size, T& v, const Condition* cond) {
  if constexpr (std::is_same_v<T, bool>) {
    auto b = in.ReadByte();
    if (!b) return Fail(b.error());
    v = *b != 0;
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (Status s = unmarshalValue(in, size, raw, cond); !s) return s;
    v = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (std::is_signed_v<T>) {
      auto got = ReadInt(in, sizeof(T));
      if (!got) return Fail(got.error());
      v = static_cast<T>(*got);  // modulo the field's width
    } else {
      auto got = ReadUint(in, sizeof(T));
      if (!got) return Fail(got.error());
      v = static_cast<T>(*got);
    }
    return {};
  } else if constexpr (std::is_same_v<T, WordInt> || std::is_same_v<T, WordUint>) {
    auto got = ReadUint(in, 4);
    if (!got) return Fail(got.error());
    v.value = static_cast<decltype(v.value)>(*got);
    return {};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    auto len = ReadBoundedLength(in, size);
    if (!len) return Fail(len.error());
    auto body = in.Take(*len);
    if (!body) return Fail(body.error());
    v.assign(body->begin(), body->end());
    return {};
  } else if constexpr (IsVector<T>::value) {
    auto count = ReadBoundedLength(in, size);
    if (!count) return Fail(count.error());
    // Grown item by item: the count alone never sizes an allocation.
    T items;
    for (uint32_t i = 0; i < *count; ++i) {
      typename T::value_type item{};
      Status s = unmarshalValue(in, size, item, cond);
      if (!s) {
        v = std::move(items);
        return s;
      }
      items.push_back(std::move(item));
    }
    v = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<T, BigInt>) {
    auto len = ReadBoundedLength(in, size);
    if (!len) return Fail(len.error());
    auto body = in.Take(*len);
    if (!body) return Fail(body.error());
    v = BigInt::FromBytes(*body);
    return {};
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return {};
    return unmarshalValue(in, size, *v, cond);
  } else if constexpr (DescribedRecord<T>) {
    UnmarshalFields<T> walk(in, size, v, cond);
    T::Fields(v, walk);
    return std::move(walk).Done();
  } else if constexpr (!UnsupportedKind<T>().empty()) {
    return UnmarshalNotImplemented(UnsupportedKind<T>());
  } else {
    static_assert(kNoWireForm<T>, "this type has no SSH wire form");
    return {};
  }
}

}  // namespace marshal_detail

// Writes `value` (normally a record) into a new buffer. A condition, when
// given, decides on every field with a condition text. On failure: no bytes.
template <typename T>
Result<Bytes> MarshalWithCondition(const T& value, const Condition& cond = {}) {
  Bytes out;
  if (Status s = marshal_detail::marshalValue(out, value, cond ? &cond : nullptr); !s) return Fail(s.error());
  return out;
}

// Fills `value` from `in`; `size` is the length of the whole input, which every
// string, list and big-integer length must stay below. Bytes after the last
// field are left unread. After a failure `value` holds what was stored so far.
template <typename T>
Status UnmarshalReaderWithCondition(Reader& in, size_t size, T& value, const Condition& cond = {}) {
  return marshal_detail::unmarshalValue(in, size, value, cond ? &cond : nullptr);
}

// UnmarshalReaderWithCondition over all of `data`, without a condition.
template <typename T>
Status Unmarshal(ByteView data, T& value) {
  Reader in(data);
  return UnmarshalReaderWithCondition(in, data.size(), value);
}

}  // namespace zelvo::secsh
