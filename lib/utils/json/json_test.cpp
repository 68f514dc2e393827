/*
 * Runs the JSON layer end to end through its public calls. Records declared with JsonFields go
 * through Decode and Encode, and the tests compare the texts, field values and error messages that
 * come back. Bounded decodes are checked for which entries count against a Bounds, and for the
 * exact byte and record arithmetic of textPerRecord. Two Codec specialisations hook into decoding:
 * one reads the heap while the parsed document is alive, and the other throws bad_alloc to show
 * that the layer turns it into an error. Heap and timing tests measure cost against the text's
 * size or a plain run, and skip where the allocator reports nothing.
 */
#include "lib/utils/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <regex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; gcc ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lib/utils/json/render.h"

namespace zelvo::json {
namespace {

// Smallest record: one field, omitted when empty, so Inner{} encodes as {}.
struct Inner {
  std::string Name;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("name", s.Name, kOmitEmpty);
  }
  bool operator==(const Inner&) const = default;
};

// Uses each supported field type once. The kOmitEmpty marks decide which keys an empty Sample
// still writes.
struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  int32_t Small = 0;
  uint64_t Big = 0;
  double Real = 0;
  std::vector<std::string> List;
  std::optional<bool> Maybe;
  std::optional<Inner> Ref;
  Inner Rec;
  std::map<std::string, std::string> Map;
  RawJson Raw;
  std::vector<std::optional<Inner>> Refs;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("text", s.Text);
    v("flag", s.Flag, kOmitEmpty);
    v("count", s.Count, kOmitEmpty);
    v("small", s.Small, kOmitEmpty);
    v("big", s.Big, kOmitEmpty);
    v("real", s.Real, kOmitEmpty);
    v("list", s.List, kOmitEmpty);
    // Has no kOmitEmpty, so an absent optional is written as null rather than left out.
    v("maybe", s.Maybe);
    v("ref", s.Ref, kOmitEmpty);
    // A record field without kOmitEmpty is always written, as {} when all its own fields are
    // omitted.
    v("rec", s.Rec);
    v("map", s.Map, kOmitEmpty);
    v("raw", s.Raw, kOmitEmpty);
    v("refs", s.Refs, kOmitEmpty);
  }
  bool operator==(const Sample&) const = default;
};

TEST(JsonTest, EmptyRecordWritesOnlyKeptKeys) {
  // Only text, maybe and rec lack kOmitEmpty, so they are the only keys written: text as "", the
  // absent optional as null, the record as {}.
  EXPECT_EQ(Encode(Sample{}).value(), R"({"text":"","maybe":null,"rec":{}})");
}

TEST(JsonTest, RoundTripsInDeclarationOrder) {
  // Every field is non-empty and the keys are in declaration order, so re-encoding must give back
  // the same text byte for byte. big holds the largest uint64_t.
  const std::string text =
      R"({"text":"t","flag":true,"count":-5,"small":7,"big":18446744073709551615,"real":2.5,)"
      R"("list":["a","b"],"maybe":false,"ref":{"name":"r"},"rec":{"name":"n"},"map":{"a":"1","b":"2"},)"
      R"("raw":{"x":[1,null]},"refs":[null,{"name":"q"}]})";
  auto s = Decode<Sample>(text);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Big, UINT64_MAX);
  EXPECT_EQ(s->Maybe, std::optional<bool>(false));
  EXPECT_EQ(s->Raw.text, R"({"x":[1,null]})");
  EXPECT_EQ(Encode(*s).value(), text);
  // Keys in another order come back in declaration order.
  auto t = Decode<Sample>(R"({"rec":{"name":"n"},"text":"t","maybe":true})");
  ASSERT_TRUE(t.has_value());
  // Only the given fields are set. The rest are empty and omitted, except maybe and rec, which are
  // always written.
  EXPECT_EQ(Encode(*t).value(), R"({"text":"t","maybe":true,"rec":{"name":"n"}})");
}

// A list of records, used to check that raw bytes are kept below the top level.
struct Holder {
  std::vector<Sample> Items;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("items", s.Items);
  }
};

TEST(JsonTest, RawValuesKeepTheirBytes) {
  struct Case {
    const char* in;
    const char* raw;  // as held
    const char* out;  // as written again
  };
  // Each case gives the input, the bytes RawJson holds (blanks and number spellings kept) and the
  // re-encoded output. In the output, blanks are dropped, < and > are escaped, and 2.50, 1.50e2
  // and a 30-digit integer keep their spelling. The last case puts a quote and a brace inside a
  // text, and a nested "text" key inside the raw value; neither disturbs the top-level fields.
  const Case cases[] = {
      {R"({"raw": { "a" : [1, 2.50], "b":"<x>" } })", R"({ "a" : [1, 2.50], "b":"<x>" })",
       R"({"text":"","maybe":null,"rec":{},"raw":{"a":[1,2.50],"b":"\u003cx\u003e"}})"},
      {R"({"raw":"\u00e9 \" \\"})", R"("\u00e9 \" \\")", R"({"text":"","maybe":null,"rec":{},"raw":"\u00e9 \" \\"})"},
      {R"({"raw":1.50e2 })", "1.50e2", R"({"text":"","maybe":null,"rec":{},"raw":1.50e2})"},
      {R"({"raw":123456789012345678901234567890})", "123456789012345678901234567890",
       R"({"text":"","maybe":null,"rec":{},"raw":123456789012345678901234567890})"},
      // A repeated key keeps its last value, folded or not.
      {R"({"raw":[1, 2],"RAW":[ 3 ]})", "[ 3 ]", R"({"text":"","maybe":null,"rec":{},"raw":[3]})"},
      {R"({"text":"a\"b}","raw":{"text":{"raw":1}} ,"x":2})", R"({"text":{"raw":1}})",
       R"({"text":"a\"b}","maybe":null,"rec":{},"raw":{"text":{"raw":1}}})"},
  };
  for (const auto& c : cases) {
    auto got = Decode<Sample>(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Raw.text, c.raw) << c.in;
    EXPECT_EQ(Encode(*got).value(), c.out) << c.in;
  }
  // Inside lists of records too.
  auto h = Decode<Holder>(R"({"items":[{"raw":{ }}, {"raw": [ true ]}]})");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Items.at(0).Raw.text, "{ }");
  EXPECT_EQ(h->Items.at(1).Raw.text, "[ true ]");
  // Without the source text (a value parsed earlier) the compact form is held.
  Sample s;
  // DecodeValue gets a value that was already parsed, so there are no source bytes, and Write's
  // compact form "[1]" is held instead.
  ASSERT_TRUE(DecodeValue(Parse(R"({"raw": [ 1 ]})").value(), s).has_value());
  EXPECT_EQ(s.Raw.text, "[1]");
  // Raw text set by code must be one JSON value.
  s.Raw.text = "[1,";
  // "[1," is not one JSON value, so Writer::Raw fails and the whole encode fails with it.
  EXPECT_FALSE(Encode(s).has_value());
  // Compact output drops the newline and blanks, and escapes <, > and the raw U+2028 bytes.
  s.Raw.text = "{\"a\" :\n [ \"<\xe2\x80\xa8>\" ] }";
  EXPECT_EQ(Encode(s.Raw).value(), R"({"a":["\u003c\u2028\u003e"]})");
  EXPECT_EQ(Encode(s.Raw, kIndent).value(), "{\n  \"a\": [\n    \"\\u003c\\u2028\\u003e\"\n  ]\n}");
  s.Raw.text = R"({"k\u00e9":[1.50e2,{},[],{"x":null}],"b":true})";
  EXPECT_EQ(Encode(s.Raw).value(), s.Raw.text);
  // Indented output re-indents the raw value at the field's depth, and the empty {} and [] stay on
  // one line.
  EXPECT_EQ(
      Encode(s, kIndent).value(),
      "{\n  \"text\": \"\",\n  \"maybe\": null,\n  \"rec\": {},\n  \"raw\": {\n    \"k\\u00e9\": [\n"
      "      1.50e2,\n      {},\n      [],\n      {\n        \"x\": null\n      }\n    ],\n    \"b\": true\n  }\n}");
}

TEST(JsonTest, IndentedOutputUsesTwoBlanks) {
  Sample s;
  s.List = {"a"};
  s.Rec.Name = "n";
  // Each level indents two more blanks. A key is followed by ": ", and a nested container opens on
  // the key's own line.
  EXPECT_EQ(Encode(s, kIndent).value(),
            "{\n  \"text\": \"\",\n  \"list\": [\n    \"a\"\n  ],\n  \"maybe\": null,\n  \"rec\": {\n"
            "    \"name\": \"n\"\n  }\n}");
  // An empty record is written as {} even when indented.
  EXPECT_EQ(Encode(Sample{}, kIndent).value(), "{\n  \"text\": \"\",\n  \"maybe\": null,\n  \"rec\": {}\n}");
}

TEST(JsonTest, DecodeRules) {
  struct Case {
    const char* in;
    bool ok;
  };
  // In the first case, "TEXT" and "Count" match by folded case and "unknown" is skipped. A
  // top-level null returns at once and leaves the defaults. 1.0 and 1e3 fail because DecodeInt
  // refuses any value parsed as a float, whatever its value. -9223372036854775808 is INT64_MIN and
  // fits; one past INT64_MAX does not. real takes the integer 3 through DecodeAny's integer paths.
  // A top-level [] fails because a record needs an object.
  const Case cases[] = {
      // Keys in any case, unknown keys ignored, null leaves fields empty.
      {R"({"TEXT":"x","Count":3,"unknown":{"deep":[1,2]},"maybe":null,"ref":null})", true},
      {R"(null)", true},
      // Wrong types fail the whole decode.
      {R"({"text":5})", false},
      {R"({"count":"5"})", false},
      {R"({"count":1.5})", false},
      {R"({"count":1.0})", false},
      {R"({"count":1e3})", false},
      {R"({"count":9223372036854775808})", false},
      {R"({"count":-9223372036854775808})", true},
      {R"({"small":2147483648})", false},
      {R"({"small":-2147483649})", false},
      {R"({"big":-1})", false},
      {R"({"big":18446744073709551616})", false},
      {R"({"real":"1"})", false},
      {R"({"real":3})", true},
      {R"({"flag":"true"})", false},
      {R"({"flag":1})", false},
      {R"({"list":"a"})", false},
      {R"({"list":[1]})", false},
      {R"({"map":{"a":1}})", false},
      {R"({"rec":[]})", false},
      {R"({"refs":[{"name":5}]})", false},
      {R"([])", false},
      // Syntax.
      {R"({"text":"x")", false},
      {R"({"text":"x"} x)", false},
      {R"()", false},
  };
  for (const auto& c : cases) {
    auto got = Decode<Sample>(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in << (got ? "" : ": " + got.error().Message());
  }
  auto s = Decode<Sample>(R"({"TEXT":"x","Count":3})").value();
  EXPECT_EQ(s.Text, "x");
  EXPECT_EQ(s.Count, 3);
  // An exact match wins over a folded one whatever the order.
  EXPECT_EQ(Decode<Sample>(R"({"text":"exact","TEXT":"folded"})").value().Text, "folded");
  EXPECT_EQ(Decode<Inner>(R"({"Name":"folded","name":"exact"})").value().Name, "exact");
}

TEST(JsonTest, BoundsRefuseLongTextsAndManyRecords) {
  const Error& bytes = ErrTooManyBytes();
  const Error& records = ErrTooManyRecords();
  // Stands for any error other than the two refusals. Such cases are checked by comparing the
  // message with that of an unbounded decode.
  const Error typeError("type error");  // any other error
  struct Case {
    const char* name;
    std::string in;
    size_t max_records;
    const Error* want;  // null: decodes
  };
  const std::string list3 = R"({"list":["a","b","c"]})";
  // Counted entries are list items at any depth (nulls included) and map members. A record's own
  // fields, unread values and the inside of a raw value are not counted. "lists in records count"
  // needs two entries, one item of refs and one of list, so a bound of 1 refuses it. An object or
  // list where a text is wanted is built empty, so even a bound of 0 is not reached, and the
  // decode fails by type instead.
  const Case cases[] = {
      {"list at the bound", list3, 3, nullptr},
      {"list past the bound", list3, 2, &records},
      {"items of records", R"({"refs":[{"name":"a"},null,{"name":"b"}]})", 3, nullptr},
      {"items of records past the bound", R"({"refs":[{"name":"a"},null,{"name":"b"}]})", 2, &records},
      {"lists in records count", R"({"refs":[{"name":"a"}],"list":["x"]})", 1, &records},
      {"map members", R"({"map":{"a":"1","b":"2"}})", 2, nullptr},
      // Members of a map count; an object or a list where a text is wanted is not built.
      {"map members past the bound", R"({"map":{"a":"1","b":"2"}})", 1, &records},
      {"object for a text", R"({"text":{"a":1,"b":2,"c":3}})", 0, &typeError},
      {"list in a list of texts", R"({"list":[["a","b"]]})", 1, &typeError},
      // A record's own fields, values nobody reads and raw values are no records.
      {"fields", R"({"text":"x","count":1,"rec":{"name":"n"},"ref":{"name":"m"},"TEXT":"y"})", 0, nullptr},
      {"unread values", R"({"unknown":[1,2,[3,4],{"a":[5]}],"rec":{"junk":[1,2]},"text":"x"})", 0, nullptr},
      {"raw value", R"({"raw":[1,2,{"a":[3]}]})", 0, nullptr},
      // The item past the bound ends the parse: what follows is never read.
      {"stops at the item past the bound", R"({"list":["a","b","c",)", 2, &records},
  };
  for (const auto& c : cases) {
    auto got = Decode<Sample>(c.in, Bounds{.records = c.max_records});
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().Message());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      if (c.want == &typeError) {
        EXPECT_FALSE(got.error() == records || got.error() == bytes) << c.name;
        // The bound must not change the error a type mismatch gives: the message equals the one
        // from a decode without bounds.
        EXPECT_EQ(got.error().Message(), Decode<Sample>(c.in).error().Message()) << c.name;
      } else {
        EXPECT_TRUE(got.error() == *c.want) << c.name << ": " << got.error().Message();
      }
    }
  }
  // A list at the top counts its items too.
  EXPECT_TRUE(Decode<std::vector<Inner>>("[{},{}]", Bounds{.records = 2}).has_value());
  // Two items against a bound of one: the second item is refused as it starts.
  EXPECT_TRUE(Decode<std::vector<Inner>>("[{},{}]", Bounds{.records = 1}).error() == records);

  // Bytes: the text's length, refused before it is read (this one is no JSON at all).
  const std::string text = "{" + std::string(100, ' ');
  // One byte over the bound is refused before parsing, so the error is the refusal and not the
  // syntax error this text would give.
  EXPECT_TRUE(Decode<Sample>(text, Bounds{.bytes = text.size() - 1}).error() == bytes);
  // A text exactly as long as the bound passes the size check, then fails as JSON on its own
  // terms.
  EXPECT_EQ(Decode<Sample>(text, Bounds{.bytes = text.size()}).error().Message(), "unexpected end of JSON input");
  // Both bounds are met exactly, at 22 bytes and three items, and the decode succeeds.
  EXPECT_TRUE(Decode<Sample>(list3, Bounds{.bytes = list3.size(), .records = 3}).has_value());
  EXPECT_EQ(bytes.Message(), "JSON text too long");
  EXPECT_EQ(records.Message(), "JSON text holds too many records");
}

// With textPerRecord a text holds the free records and then one per that
// many bytes, a scalar list item counting a quarter; `records` still holds.
TEST(JsonTest, BoundsLetATextHoldOnlyTheRecordsItsSizePaysFor) {
  const size_t free = Bounds::kFreeRecords;
  // Joins n copies of item with commas inside brackets, then adds pad blanks. n empty records "{}"
  // take 3n+1 bytes and n names "a" take 4n+1.
  const auto items = [](size_t n, const std::string& item, size_t pad = 0) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]" + std::string(pad, ' ');
  };
  struct Case {
    const char* name;
    std::string in;
    size_t records;  // Bounds::records
    bool ok;
  };
  // All figures use textPerRecord 32. 71 empty records take 214 bytes, which pay for 64 + 214/32 =
  // 70 records, one too few. 164 records take 493 bytes, and the padding brings the text to 3,201,
  // which pays for 64 + 100 = 164. Two bytes less gives 3,199 and only 163; a single byte less
  // would still leave 3,200, which pays for 100 past the free 64. 512 names take 2,049 bytes: 128
  // records, or 512 quarters. 513 names take 2,053 bytes, which still pay for only 512 quarters.
  const Case cases[] = {
      // 70 empty records take 211 bytes, which pay for 6 past the free 64.
      {"a short text, all paid for", items(70, "{}"), 1000, true},
      {"one more", items(71, "{}"), 1000, false},
      // 100 more records are paid for by 3,200 bytes (their own and some padding).
      {"paid for", items(free + 100, "{}", 3200 - 3 * (free + 100)), 1000, true},
      {"one byte short", items(free + 100, "{}", 3200 - 3 * (free + 100) - 2), 1000, false},
      // Scalars count a quarter: 512 names take 2,049 bytes, which pay for
      // 64 records past the free ones, 512 quarters in all.
      {"names, all paid for", items(512, R"("a")"), 1000, true},
      {"one name more", items(513, R"("a")"), 1000, false},
      // The count bound holds however long the text.
      {"long text, count bound", items(11, "{}", 1 << 20), 10, false},
  };
  for (const auto& c : cases) {
    // All cases share textPerRecord. In the last case, records is what refuses, since RecordsFor
    // takes the smaller of it and what the size pays for.
    const Bounds bounds{.records = c.records, .textPerRecord = 32};
    // Only the name lists contain a quote, so a quote picks the list-of-texts decoder. The record
    // lists decode into Inner, each empty {} costing four quarters.
    const bool names = c.in.find('"') != std::string::npos;
    Status got;
    if (names) {
      if (auto r = Decode<std::vector<std::string>>(c.in, bounds); !r) got = std::unexpected(r.error());
    } else if (auto r = Decode<std::vector<Inner>>(c.in, bounds); !r) {
      got = std::unexpected(r.error());
    }
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " (" << c.in.size() << " bytes)";
    if (!got) {
      EXPECT_TRUE(got.error() == ErrTooManyRecords()) << c.name << ": " << got.error().Message();
    }
  }
  const Bounds b{.records = 100, .textPerRecord = 32};
  // With no bytes, only the free 64 are allowed. 640 bytes add 20. A megabyte would pay for
  // 32,832, but records caps it at 100.
  EXPECT_EQ(b.RecordsFor(0), free);
  EXPECT_EQ(b.RecordsFor(32 * 20), free + 20);
  EXPECT_EQ(b.RecordsFor(1 << 20), 100u);
  // Without textPerRecord the size plays no part, and records is returned as is.
  EXPECT_EQ(Bounds{.records = 100}.RecordsFor(0), 100u);
}

TEST(JsonTest, RepeatedKeysInLargeObjectsKeepTheirLastValue) {
  // Past a few members the builder looks keys up in an index: same rules.
  std::string in = R"({"map":{)";
  // 40 distinct keys, then repeats of k3 and k39, so the map must end with 40 members that hold
  // the repeated values.
  for (int i = 0; i < 40; ++i) in += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\",";
  in += R"("k3":"again","k39":"last"},"text":"a")";
  // Forty unknown members make the top-level object large before Text and TEXT arrive; the last of
  // these, TEXT, sets the field.
  for (int i = 0; i < 40; ++i) in += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  in += R"(,"Text":"b","TEXT":"c"})";
  auto got = Decode<Sample>(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Map.size(), 40u);
  EXPECT_EQ(got->Map["k3"], "again");
  EXPECT_EQ(got->Map["k39"], "last");
  EXPECT_EQ(got->Map["k4"], "v4");
  EXPECT_EQ(got->Text, "c");
  auto parsed = Parse(in);
  ASSERT_TRUE(parsed.has_value());
  // Parse keeps every distinct key: map, text, the forty x keys, Text and TEXT make 44. The
  // repeats inside map replace existing members.
  EXPECT_EQ(parsed->size(), 44u);
  // The first members of map keep their insertion order, as ordered_json does.
  EXPECT_EQ(Write((*parsed)["map"]).value().substr(0, 31), R"({"k0":"v0","k1":"v1","k2":"v2",)");
  EXPECT_EQ((*parsed)["map"]["k3"], "again");
}

// Heap bytes in use, where the allocator tells.
std::optional<size_t> HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, the runtime's count of bytes currently allocated.
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  // uordblks is glibc's total of bytes in allocated blocks.
  return mallinfo2().uordblks;
#else
  // Without either source, the heap tests skip themselves.
  return std::nullopt;
#endif
}

// A field that notes the heap in use when Decode reaches it, while the
// document Decode built is alive; the last reading stays in lastProbe too.
struct HeapProbe {
  // Heap bytes in use when the codec ran; zero when the allocator reports nothing.
  size_t at = 0;
  bool operator==(const HeapProbe&) const = default;
};
// Global, so that a decode which fails, and so returns no Probed, still leaves its reading behind.
size_t lastProbe = 0;

struct Probed {
  Inner Rec;
  std::vector<Inner> Items;
  std::string Name;
  // Has a Codec, so its shape is kAny and its value is kept whole and handed to Codec::Decode.
  HeapProbe Probe;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("rec", s.Rec);
    v("items", s.Items);
    v("name", s.Name);
    // Decoded in document order like any field, so where "probe" sits in the text decides what has
    // already been built when the heap is read.
    v("probe", s.Probe);
  }
};

}  // namespace

// Declared in zelvo::json, outside the anonymous namespace, because a specialisation belongs in
// the namespace of its primary template.
template <>
struct Codec<HeapProbe> {
  static void Encode(Writer& w, const HeapProbe&) { w.Null(); }
  static Status Decode(const Value&, HeapProbe& p) {
    // The tests send 0, not null, because DecodeAny returns on null before it reaches the codec.
    p.at = lastProbe = HeapInUse().value_or(0);
    return {};
  }
  // Reported empty, but Probed marks no field kOmitEmpty, so encoding still writes it as null.
  static bool IsEmpty(const HeapProbe&) { return true; }
};

// A field whose every conversion runs out of memory.
struct Starved {
  bool operator==(const Starved&) const = default;
};

// Its items go through Codec<Starved>, so any non-empty list throws from inside the layer, in
// either direction.
struct WithStarved {
  std::vector<Starved> Items;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("items", s.Items);
  }
};

template <>
struct Codec<Starved> {
  // Throws instead of returning a Status, so that the bad_alloc reaches the catch in Encode.
  static void Encode(Writer&, const Starved&) { throw std::bad_alloc(); }
  // Likewise reaches the catch in Decode; it runs only for a non-null item, such as the 1 below.
  static Status Decode(const Value&, Starved&) { throw std::bad_alloc(); }
  static bool IsEmpty(const Starved&) { return false; }
};

namespace {

TEST(JsonTest, AllocationFailureIsAnErrorNotAnException) {
  auto decoded = Decode<WithStarved>(R"({"items":[1]})");
  ASSERT_FALSE(decoded.has_value());
  // Decode catches the bad_alloc and returns OutOfMemory, whose message is "out of memory".
  EXPECT_EQ(decoded.error().Message(), "out of memory");
  auto encoded = Encode(WithStarved{{Starved{}}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "out of memory");
  // The layer still works afterwards.
  EXPECT_EQ(Decode<WithStarved>(R"({"items":[]})").value().Items.size(), 0u);
}

TEST(JsonTest, ValuesNoFieldNamesAreNotBuilt) {
  if (!HeapInUse()) GTEST_SKIP() << "no heap statistics here";
  std::string junk = "[";
  // Each junk item holds numbers, texts, a list and a nested object that no field of Probed reads.
  // 20,000 items of 45 bytes make 900,000 bytes per copy.
  for (int i = 0; i < 20000; ++i) junk += R"({"a":1,"b":"xy","c":[true,null],"d":{"e":2.5}},)";
  junk += "0]";
  // The junk sits under an unknown top-level key, under an unknown key inside rec, and inside a
  // list item, and "NAME" matches name by folding. So each place where a value is skipped is
  // tested.
  const std::string in = R"({"junk":)" + junk + R"(,"rec":{"name":"r","junk":)" + junk + R"(},"items":[{"junk":)" +
                         junk + R"(,"name":"i"}],"NAME":"n","probe":0})";
  const size_t before = HeapInUse().value();
  auto ok = Decode<Probed>(in);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Rec.Name, "r");
  ASSERT_EQ(ok->Items.size(), 1u);
  EXPECT_EQ(ok->Items[0].Name, "i");
  EXPECT_EQ(ok->Name, "n");
  // Building the unread values would take many times the text's size.
  ASSERT_GT(ok->Probe.at, 0u);
  // min keeps the difference from wrapping below zero if the heap shrank. Growth must stay under
  // an eighth of the text's size.
  EXPECT_LT(ok->Probe.at - std::min(before, ok->Probe.at), in.size() / 8) << "text " << in.size();
}

TEST(JsonTest, ContainersWhereAScalarIsWantedAreNotBuilt) {
  if (!HeapInUse()) GTEST_SKIP() << "no heap statistics here";
  std::string junk = "{";
  // Each member holds a list and an object, so building this object in full would cost many times
  // its text.
  for (int i = 0; i < 20000; ++i) junk += "\"k" + std::to_string(i) + R"(":[1,{"a":"xy"}],)";
  junk += R"("z":0})";
  // The probe comes first, so it reads the heap with the whole document built.
  const std::string in = R"({"probe":0,"name":)" + junk + R"(,"items":[{"name":[)" + junk + "]}]}";
  const size_t before = HeapInUse().value();
  lastProbe = 0;
  auto got = Decode<Probed>(in);
  ASSERT_FALSE(got.has_value());
  // The empty object still fails by its kind. The message names the field and both kinds without
  // quoting the text.
  EXPECT_EQ(got.error().Message(), R"(field "name": cannot decode object as string)");
  // lastProbe carries the reading, because the failed decode returns no Probed.
  ASSERT_GT(lastProbe, 0u);
  EXPECT_LT(lastProbe - std::min(before, lastProbe), in.size() / 8) << "text " << in.size();
}

TEST(JsonTest, RawValueBehindDeepNestingCostsNoMoreThanWithout) {
  // Deep nesting before the raw field; finding the raw bytes once cost a
  // rescan of every enclosing level.
  std::string deep = R"({"x":)";
  // The outer object plus kMaxDepth - 2 brackets stays within kMaxDepth, so the text parses, with
  // a one-megabyte text at the bottom.
  deep.append(kMaxDepth - 2, '[');
  deep += '"' + std::string(1 << 20, 'p') + '"';
  deep.append(kMaxDepth - 2, ']');
  const std::string with_raw = deep + R"(,"raw":{"k": [1]}})";
  const std::string without = deep + "}";
  const auto time = [](const std::string& in) {
    // Takes the best of three runs, so that a one-off delay does not decide the comparison.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto got = Decode<Sample>(in);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(got.has_value());
      best = std::min(best, took.count());
    }
    return best;
  };
  const double plain = time(without);
  const double raw = time(with_raw);
  // Allows three times the plain decode plus 50 ms, so only a cost well beyond the plain one
  // fails.
  EXPECT_LT(raw, 3 * plain + 0.05) << "without raw " << plain << " s";
  // The raw bytes come out as written, blanks included.
  EXPECT_EQ(Decode<Sample>(with_raw).value().Raw.text, R"({"k": [1]})");
}

TEST(JsonTest, ErrorsNeverQuoteTheInput) {
  // A marker text that must not appear in any error message.
  const char* secret = "hunter2-secret";
  // An unterminated text, a bare word where a value is wanted, and a wrong type: three different
  // error paths.
  const std::string inputs[] = {
      std::string(R"({"text":")") + secret + "\"",
      std::string(R"({"text":)") + secret + "}",
      std::string(R"({"count":")") + secret + "\"}",
  };
  for (const auto& in : inputs) {
    auto got = Decode<Sample>(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message().find(secret), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(Decode<Sample>(R"({"text":"x")").error().Message(), "unexpected end of JSON input");
  // The byte position counts from zero: x is at offset 8.
  EXPECT_EQ(Decode<Sample>(R"({"text":x})").error().Message(), "invalid JSON: syntax error at byte 8");
  // A type error names the field and both JSON kinds, never the value.
  EXPECT_EQ(Decode<Sample>(R"({"count":"1"})").error().Message(), "field \"count\": cannot decode string as number");
}

TEST(JsonTest, EscapingAndInvalidUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01\x1f\\", R"("tab\tnl\ncr\r\u0001\u001f\\")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "\"ok \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff\xc3 end", R"("bad \ufffd\ufffd end")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.text).value(), c.want) << c.want;
  }
  // Invalid UTF-8 in the input reads as U+FFFD instead of failing or throwing.
  auto s = Decode<Sample>(
      "{\"text\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Text,
            "a\xEF\xBF\xBD"
            "b");
  // UTF-8 repair does not hide a syntax error: this text ends after a comma.
  EXPECT_FALSE(Decode<Sample>("{\"te\xff\":1,").has_value());
  // Escaped surrogates that do not pair read as U+FFFD too; pairs still join.
  const Case escaped[] = {
      {R"({"text":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"text":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"text":"\uD83D\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"text":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"text":"\\ud800"})", "\\ud800"},
      {R"({"TEXT":"x","\ud800":"\ud83d"})", "x"},
  };
  for (const auto& c : escaped) {
    auto got = Decode<Sample>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Text, c.want) << c.text;
  }
}

TEST(JsonTest, NumbersAndLimits) {
  struct Case {
    double v;
    const char* want;
  };
  // Integers are written without a fraction, and 1e21 and 1e-7 in exponent form.
  const Case cases[] = {{2400, "2400"},  {0.1, "0.1"},   {-0.5, "-0.5"},
                        {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.25, "123456789.25"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v).value(), c.want);
  EXPECT_FALSE(Encode(std::nan("")).has_value());
  Sample s;
  s.Real = INFINITY;
  // A non-finite field fails the encode of the whole record.
  EXPECT_FALSE(Encode(s).has_value());
  // 1e400 is beyond double's range, and the decode fails rather than yielding a value.
  EXPECT_FALSE(Decode<Sample>(R"({"real":1e400})").has_value());
  EXPECT_FALSE(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).has_value());
  // Exactly kMaxDepth levels parse; one more fails.
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

TEST(RenderTest, DefaultTextForm) {
  Sample s;
  s.Text = "t";
  s.Real = 2400;
  s.List = {"a", "b"};
  s.Maybe = true;
  s.Rec.Name = "n";
  s.Map = {{"b", "2"}, {"a", "1"}};
  s.Raw.text = R"({"x":1})";
  // Render comes from render.h. The expectation shows optional records as hex addresses or <nil>,
  // map entries sorted by key, and raw text as it is held.
  s.Refs = {std::nullopt, Inner{"q"}};
  // Nested references print as addresses, absent ones as <nil>.
  EXPECT_TRUE(std::regex_match(Render(s), std::regex(R"(\{t false 0 0 0 2400 \[a b\] 0x[0-9a-f]+ <nil> \{n\} )"
                                                     R"(map\[a:1 b:2\] \{"x":1\} \[<nil> 0x[0-9a-f]+\]\})")))
      << Render(s);
  // A present optional of a record, rendered on its own, gives &{r}.
  EXPECT_EQ(Render(std::optional<Inner>(Inner{"r"})), "&{r}");
  EXPECT_EQ(Render(std::optional<Inner>()), "<nil>");
  struct Case {
    double v;
    const char* want;
  };
  // 1e6 and 1e-5 render with an exponent of at least two digits, the other values as plain
  // decimals.
  const Case cases[] = {{2400, "2400"}, {1e6, "1e+06"}, {123456.5, "123456.5"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
                        {-2.5, "-2.5"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(Render(c.v), c.want);
}

}  // namespace
}  // namespace zelvo::json
