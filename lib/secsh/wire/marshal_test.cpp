/*
 * Checks the record marshaller against exact byte strings. Each test builds a described record,
 * marshals it, compares the output with spaced hex decoded by FromHex, and reads it back with
 * Unmarshal or UnmarshalReaderWithCondition. The failure tables pair a hex input with the error
 * the reader must report. They pin down where end of input gives ErrEOF, where a partially present
 * value gives ErrUnexpectedEOF, and where a length is refused as truncated. Later tests cover
 * markers, conditions, pointer fields and kinds with no wire form, and check what a record still
 * holds after a partial or skipped read.
 */
#include "lib/secsh/wire/marshal.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace zelvo::secsh {
namespace {

using testing::FromHex;

// Smallest useful record: an int8 then an SSH string, so {40, "ab"} marshals to 28, the length 00
// 00 00 02, then 61 62.
struct Pair {
  int8_t Type = 0;
  std::string Text;
  bool operator==(const Pair&) const = default;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Type);
    field(self.Text);
  }
};

TEST(MarshalTest, PairIsByteExactAndReadsBack) {
  const Pair pair{40, "ab"};
  auto bytes = MarshalWithCondition(pair);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, FromHex("28 00 00 00 02 61 62"));

  // Bytes after the last field are left unread, so each tail leaves the read succeeding with the
  // same record, even one that looks like a further length prefix.
  for (std::string_view tail : {"", "FF", "00 00 00 09 01 02"}) {
    Bytes input = *bytes;
    const Bytes extra = FromHex(tail);
    input.insert(input.end(), extra.begin(), extra.end());
    Pair back;
    // Unmarshal bounds lengths by the whole input, which grows with each tail, so the 2-byte text
    // always passes.
    ASSERT_TRUE(Unmarshal(input, back).has_value()) << tail;
    EXPECT_EQ(back, pair) << tail;
  }
}

// The underlying uint16_t sets the wire width: kBlue goes out as 01 02.
enum class Color : uint16_t { kRed = 1, kBlue = 0x0102 };

struct Inner {
  uint8_t Tag = 0;
  std::string Name;
  bool operator==(const Inner&) const = default;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Tag);
    // Only a Condition consults this text; with none given, the name is always written and read.
    field(self.Name, "named");
  }
};

// Lets the mpint length check be exercised on its own.
struct BigOnly {
  BigInt A;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
  }
};

// One field of each supported kind, so the expected hex below can be read left to right, field by
// field.
struct Everything {
  bool Flag = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  WordInt Int;
  WordUint Uint;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  Color Hue = Color::kRed;
  std::string Text;
  Bytes Blob;
  std::vector<uint16_t> Shorts;
  std::vector<std::string> Words;
  std::vector<bool> Bits;
  BigInt Big;
  Inner Nested;
  std::vector<Inner> Items;
  bool operator==(const Everything&) const = default;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Flag);
    field(self.I8);
    field(self.U8);
    field(self.I16);
    field(self.U16);
    field(self.I32);
    field(self.U32);
    field(self.Int);
    field(self.Uint);
    field(self.I64);
    field(self.U64);
    field(self.Hue);
    field(self.Text);
    field(self.Blob);
    field(self.Shorts);
    field(self.Words);
    field(self.Bits);
    field(self.Big);
    field(self.Nested);
    field(self.Items);
  }
};

TEST(MarshalTest, EveryKindIsByteExactAndRoundTrips) {
  Everything v;
  v.Flag = true;
  v.I8 = -2;
  v.U8 = 0xF0;
  v.I16 = -2;
  v.U16 = 0xBEEF;
  v.I32 = -1;
  v.U32 = 0xDEADBEEF;
  v.Int = {-1};
  v.Uint = {0x1'0000'0005};  // only the low 32 bits go on the wire
  v.I64 = -3;
  v.U64 = 0x0102030405060708;
  v.Hue = Color::kBlue;
  v.Text = "hi";
  v.Blob = {0x00, 0xFF};
  v.Shorts = {1, 0x0203};
  v.Words = {"a", ""};
  v.Bits = {true, false};
  // The magnitude's top bit is set, so the mpint gains a leading zero byte (length 2, then 00 80);
  // reading strips it back to {0x80}.
  v.Big = BigInt{{0x80}};
  v.Nested = {7, "n"};
  v.Items = {{1, "x"}};
  auto bytes = MarshalWithCondition(v);
  ASSERT_TRUE(bytes.has_value());
  // In order: bool, int8 FE, uint8 F0, int16 FF FE, uint16 BE EF, int32 FF FF FF FF, uint32, then
  // the two word values with their high bits dropped, int64 -3, uint64, the enum, "hi", the blob,
  // two shorts, two strings (one empty), two bools, the mpint, the nested record, and a one-item
  // record list.
  const Bytes want = FromHex(
      "01 FE F0 FF FE BE EF FF FF FF FF DE AD BE EF"
      " FF FF FF FF 00 00 00 05"
      " FF FF FF FF FF FF FF FD 01 02 03 04 05 06 07 08"
      " 01 02"
      " 00 00 00 02 68 69"
      " 00 00 00 02 00 FF"
      " 00 00 00 02 00 01 02 03"
      " 00 00 00 02 00 00 00 01 61 00 00 00 00"
      " 00 00 00 02 01 00"
      " 00 00 00 02 00 80"
      " 07 00 00 00 01 6E"
      " 00 00 00 01 01 00 00 00 01 78");
  EXPECT_EQ(*bytes, want);

  Everything back;
  back.Shorts = {9, 9, 9};  // a list is replaced, not appended to
  ASSERT_TRUE(Unmarshal(*bytes, back).has_value());
  Everything expected = v;
  expected.Int = {4294967295};  // word-sized values read back zero-extended
  expected.Uint = {5};
  EXPECT_EQ(back, expected);
  // Signed fields are narrowed from the unsigned wire value and so come back negative again.
  EXPECT_EQ(back.I32, -1);
  EXPECT_EQ(back.I16, -2);
  EXPECT_EQ(back.I8, -2);
}

TEST(MarshalTest, AnyNonZeroByteReadsAsTrue) {
  for (uint8_t b : {uint8_t{1}, uint8_t{2}, uint8_t{0x80}, uint8_t{0xFF}}) {
    bool flag = false;
    const Bytes input = {b};
    ASSERT_TRUE(Unmarshal(input, flag).has_value());
    EXPECT_TRUE(flag) << int(b);
  }
  bool flag = true;
  // A zero byte sets false even over a value that was true.
  ASSERT_TRUE(Unmarshal(Bytes{0}, flag).has_value());
  EXPECT_FALSE(flag);
}

// Both lists carry a 4-byte item count, so an empty A is four zero bytes ahead of B.
struct List {
  std::vector<uint8_t> A;  // a byte list
  std::vector<int8_t> B;   // a list of int8 items
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
    field(self.B);
  }
};

struct Strings {
  std::string A;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
  }
};

TEST(MarshalTest, UnmarshalFailures) {
  const Error truncated = ErrTruncatedInput();
  // Each case names the exact error expected, so the kind of end-of-input matters, not only that
  // reading fails.
  const struct {
    const char* name;
    std::string_view input;
    const Error* want;
    std::function<Status(ByteView)> run;
  } cases[] = {
      {"empty input", "", &ErrEOF(),
       [](ByteView b) {
         Pair p;
         return Unmarshal(b, p);
       }},
      {"end before the length", "28", &ErrEOF(),
       [](ByteView b) {
         // The length field starts exactly at the end of input, which gives plain EOF.
         Pair p;
         return Unmarshal(b, p);
       }},
      {"end inside the length", "28 00 00", &ErrUnexpectedEOF(),
       [](ByteView b) {
         // Two of the length's four bytes are present, which makes this a partial read rather than
         // EOF.
         Pair p;
         return Unmarshal(b, p);
       }},
      {"end inside the text", "28 00 00 00 02 61", &ErrUnexpectedEOF(),
       [](ByteView b) {
         // Length 2 is below the input size 6, but only one text byte remains, so Take reports a
         // partial read.
         Pair p;
         return Unmarshal(b, p);
       }},
      {"end before the text", "28 00 00 00 01", &ErrEOF(),
       [](ByteView b) {
         // Length 1 passes the size check, but no bytes remain at all, which Take reports as plain
         // EOF.
         Pair p;
         return Unmarshal(b, p);
       }},
      // The whole input is 7 bytes: a length of 7 or more is refused before reading.
      {"text length equal to input", "28 00 00 00 07 61 62", &truncated,
       [](ByteView b) {
         Pair p;
         return Unmarshal(b, p);
       }},
      {"text length beyond input", "00 00 00 FF 61 62", &truncated,
       [](ByteView b) {
         // Length 255 is far past the six-byte input, so the size check fails before any text is
         // taken.
         Strings s;
         return Unmarshal(b, s);
       }},
      {"byte list length", "00 00 00 06 00 00", &truncated,
       [](ByteView b) {
         // A byte list is bounded like a string: its count 6 equals the 6-byte input.
         List l;
         return Unmarshal(b, l);
       }},
      {"list count", "00 00 00 00 00 00 00 09 01", &truncated,
       [](ByteView b) {
         // A is empty; B's count 9 equals the input size 9 and is refused before any item is read.
         List l;
         return Unmarshal(b, l);
       }},
      {"list item missing", "00 00 00 00 00 00 00 03 01 02", &ErrEOF(),
       [](ByteView b) {
         // B's count 3 is allowed, two items are read, and the third finds no byte left.
         List l;
         return Unmarshal(b, l);
       }},
      {"big integer length", "00 00 00 05 01", &truncated,
       [](ByteView b) {
         // The mpint length 5 equals the 5-byte input and is refused like a string length.
         BigOnly g;
         return Unmarshal(b, g);
       }},
      {"int32 cut", "00 01", &ErrUnexpectedEOF(),
       [](ByteView b) {
         // Two of four bytes are present, so a cut integer is a partial read.
         int32_t v;
         return Unmarshal(b, v);
       }},
      {"uint64 cut", "00 01 02 03 04 05 06", &ErrUnexpectedEOF(),
       [](ByteView b) {
         uint64_t v;
         return Unmarshal(b, v);
       }},
      {"word cut", "FF FF", &ErrUnexpectedEOF(),
       [](ByteView b) {
         WordInt v;
         return Unmarshal(b, v);
       }},
      {"boolean missing", "", &ErrEOF(),
       [](ByteView b) {
         // A bool needs one byte, and an empty input gives plain EOF.
         bool v;
         return Unmarshal(b, v);
       }},
  };
  for (const auto& c : cases) {
    const Bytes input = FromHex(c.input);
    Status got = c.run(input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), *c.want) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(truncated.Message(), "Truncated input");
}

TEST(MarshalTest, SizeArgumentBoundsLengths) {
  // The same bytes pass with a larger size and fail with a smaller one.
  const Bytes input = FromHex("28 00 00 00 02 61 62");
  // The buffer is the same 7 bytes each time; only the size argument decides. With size 2 the
  // length 2 is not below the size and is refused, while sizes 3 and 100 let it pass.
  for (size_t size : {size_t{2}, size_t{3}, size_t{100}}) {
    Reader in(input);
    Pair p;
    Status got = UnmarshalReaderWithCondition(in, size, p);
    if (size > 2) {
      ASSERT_TRUE(got.has_value()) << size;
      EXPECT_EQ(p, (Pair{40, "ab"}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrTruncatedInput());
    }
  }
}

// One field for each marker, so a single record shows which fields are skipped on writing and
// which on reading.
struct Tagged {
  uint8_t A = 0;
  uint8_t Skipped = 0;
  uint8_t WriteOnly = 0;
  std::string Last;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
    field(self.Skipped, Marker::kIgnore);
    field(self.WriteOnly, Marker::kIgnoreUnmarshall);
    field(self.Last, Marker::kOptionalUnmarshall);
  }
};

TEST(MarshalTest, Markers) {
  const Tagged v{1, 2, 3, "z"};
  auto bytes = MarshalWithCondition(v);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, FromHex("01 03 00 00 00 01 7A"));  // ignored field absent

  const struct {
    const char* name;
    std::string_view input;
    const Error* want;  // nullptr: success
    Tagged after;
  } cases[] = {
      // The ignoreUnmarshall field is not read: the next field starts at byte 2.
      {"whole", "05 00 00 00 01 79 AA", nullptr, {5, 8, 8, "y"}},
      {"optional field missing", "05", nullptr, {5, 8, 8, "old"}},
      {"optional text missing after its length", "05 00 00 00 01", nullptr, {5, 8, 8, "old"}},
      {"optional field cut inside its length", "05 00 00", &ErrUnexpectedEOF(), {5, 8, 8, "old"}},
      {"optional field cut inside its text", "05 00 00 00 03 61 62", &ErrUnexpectedEOF(), {5, 8, 8, "old"}},
      {"truncated is not optional", "05 00 00 00 07 61", &ErrTruncatedInput(), {5, 8, 8, "old"}},
  };
  // An EOF on the optional last field is swallowed, whether it comes at the length or at the body.
  // A partial length or body, or a refused length, still fails the read, though the field keeps
  // "old" in every case.
  for (const auto& c : cases) {
    // Starting from 8s and "old" shows that a field still holding its start value was neither read
    // nor overwritten by a failed read.
    Tagged got{8, 8, 8, "old"};
    const Bytes input = FromHex(c.input);
    Status s = Unmarshal(input, got);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name << ": " << s.error().Message();
    }
    EXPECT_EQ(got.A, c.after.A) << c.name;
    EXPECT_EQ(got.Skipped, c.after.Skipped) << c.name;
    EXPECT_EQ(got.WriteOnly, c.after.WriteOnly) << c.name;
    EXPECT_EQ(got.Last, c.after.Last) << c.name;
  }
}

struct Outer {
  uint8_t Mode = 0;
  uint8_t Extra = 0;
  Inner Sub;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Mode);
    field(self.Extra, "extra");
    field(self.Sub);
  }
};

TEST(MarshalTest, Conditions) {
  const Outer v{1, 2, {3, "s"}};
  // Without a condition, condition texts change nothing.
  auto plain = MarshalWithCondition(v);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, FromHex("01 02 03 00 00 00 01 73"));
  Outer back;
  ASSERT_TRUE(Unmarshal(*plain, back).has_value());
  EXPECT_EQ(back.Extra, 2);
  EXPECT_EQ(back.Sub, v.Sub);

  // The condition sees the record that holds the field: the outer one for
  // "extra", the nested one for "named"; a nested record is read before its
  // condition runs on the fields read so far.
  std::vector<std::string> seen;
  Condition cond = [&](const RecordRef& record, std::string_view text) {
    if (const Outer* o = record.As<Outer>()) {
      seen.push_back("outer:" + std::string(text));
      // Extra takes part only when the outer Mode is 1.
      return o->Mode == 1;
    }
    if (const Inner* in = record.As<Inner>()) {
      seen.push_back("inner:" + std::string(text));
      // A nested Tag of 3 drops the name, so v's name "s" is not written.
      return in->Tag != 3;
    }
    seen.push_back("other");
    return true;
  };
  auto bytes = MarshalWithCondition(v, cond);
  ASSERT_TRUE(bytes.has_value());
  // Mode, Extra, then only the nested Tag, because the name's condition was false.
  EXPECT_EQ(*bytes, FromHex("01 02 03"));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:extra", "inner:named"}));

  seen.clear();
  // Fields that a condition skips keep their prior values, as the name "keep" shows after the
  // read.
  Outer got{9, 9, {9, "keep"}};
  Reader in(*bytes);
  // The condition runs on got itself, which already holds the Mode and Tag just read: Mode 1 lets
  // Extra in, and Tag 3 keeps the name out.
  ASSERT_TRUE(UnmarshalReaderWithCondition(in, bytes->size(), got, cond).has_value());
  EXPECT_EQ(got.Mode, 1);
  EXPECT_EQ(got.Extra, 2);
  EXPECT_EQ(got.Sub, (Inner{3, "keep"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:extra", "inner:named"}));

  // A false condition on the outer field skips it both ways.
  const Outer off{0, 2, {4, "t"}};
  auto skipped = MarshalWithCondition(off, cond);
  ASSERT_TRUE(skipped.has_value());
  // Mode 0 drops Extra, while Tag 4 lets the name "t" back in.
  EXPECT_EQ(*skipped, FromHex("00 04 00 00 00 01 74"));
}

struct WithRef {
  uint8_t A = 0;
  Pair* Ref = nullptr;
  uint8_t B = 0;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
    field(self.Ref);
    field(self.B);
  }
};

TEST(MarshalTest, References) {
  Pair target{40, "ab"};
  WithRef set{1, &target, 2};
  auto bytes = MarshalWithCondition(set);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, FromHex("01 28 00 00 00 02 61 62 02"));

  Pair into;
  // Reading follows the pointer and fills the record it points to, here into.
  WithRef back{0, &into, 0};
  ASSERT_TRUE(Unmarshal(*bytes, back).has_value());
  EXPECT_EQ(into, target);
  EXPECT_EQ(back.B, 2);

  // A null reference is neither written nor read.
  WithRef unset{1, nullptr, 2};
  bytes = MarshalWithCondition(unset);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, FromHex("01 02"));
  WithRef back_unset;
  // With a null pointer, the byte after A goes straight into B.
  ASSERT_TRUE(Unmarshal(*bytes, back_unset).has_value());
  EXPECT_EQ(back_unset.B, 2);

  // A pointer handed in at the top is followed too.
  bytes = MarshalWithCondition(&target);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, FromHex("28 00 00 00 02 61 62"));
}

struct WithFloat {
  float F = 0;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.F);
  }
};

struct WithArray {
  std::array<uint8_t, 4> A{};
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
  }
};

struct WithMap {
  std::map<std::string, int> M;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.M);
  }
};

// A field that marshals comes first, so the failing double shows that bytes already written are
// discarded.
struct WithDouble {
  uint8_t A = 1;
  double D = 0;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
    field(self.D);
  }
};

// The same double, but marked to be ignored.
struct IgnoredDouble {
  uint8_t A = 1;
  double D = 0;
  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.A);
    field(self.D, Marker::kIgnore);
  }
};

TEST(MarshalTest, KindsWithoutWireFormFailAtRunTime) {
  const struct {
    std::string_view kind;
    Result<Bytes> marshalled;
    Status unmarshalled;
  } cases[] = {
      {"float64", MarshalWithCondition(WithDouble{}),
       [] {
         WithDouble v;
         // A takes the first byte before the double fails; the second byte stays unread.
         return Unmarshal(Bytes{1, 2}, v);
       }()},
      {"map", MarshalWithCondition(WithMap{}),
       [] {
         WithMap v;
         return Unmarshal(Bytes{1, 2}, v);
       }()},
      {"array", MarshalWithCondition(WithArray{}),
       [] {
         WithArray v;
         return Unmarshal(Bytes{1, 2}, v);
       }()},
      {"float32", MarshalWithCondition(WithFloat{}),
       [] {
         WithFloat v;
         return Unmarshal(Bytes{1, 2}, v);
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.marshalled.has_value()) << c.kind;
    EXPECT_EQ(c.marshalled.error().Message(), "Marshal: value " + std::string(c.kind) + " not implemented yet");
    ASSERT_FALSE(c.unmarshalled.has_value()) << c.kind;
    EXPECT_EQ(c.unmarshalled.error().Message(), "Unmarshal: value " + std::string(c.kind) + " not implemented yet");
  }
  // An ignored field is never handed to marshalValue, so its type causes no error and only A is
  // written.
  auto ignored = MarshalWithCondition(IgnoredDouble{});
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(*ignored, Bytes{1});
}

}  // namespace
}  // namespace zelvo::secsh
