#include "lib/secsh/agent/agent-frame.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::agent {
namespace {

// Hands out the given chunks one read at a time (at most as much as asked
// for), then fails with `end` (EOF when unset).
class ChunkStream : public ByteStream {
 public:
  ChunkStream(std::vector<Bytes> chunks, std::optional<std::string> end = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (chunks_.empty()) return end_ ? Fail(*end_) : Fail(ErrEOF());
    Bytes& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  size_t left() const {
    size_t n = 0;
    for (auto& c : chunks_) n += c.size();
    return n;
  }
  int reads = 0;

 private:
  std::deque<Bytes> chunks_;
  std::optional<std::string> end_;
};

struct FrameCase {
  std::string name;
  std::vector<Bytes> chunks;
  std::optional<std::string> end;  // the error after the chunks (EOF when unset)
  size_t buffer;
  std::optional<Bytes> body;  // expected body, or
  std::string error;          // expected error message
};

const std::vector<FrameCase>& frameCases() {
  static const std::vector<FrameCase> cases = {
      {"empty stream", {}, {}, 16, {}, "EOF"},
      {"failure before any byte is end of stream", {}, "connection reset", 16, {}, "EOF"},
      {"one header byte then end", {{0}}, {}, 16, {}, "Truncated header: unexpected EOF"},
      {"two header bytes then end", {{0, 0}}, {}, 16, {}, "Truncated header: unexpected EOF"},
      {"three header bytes then failure",
       {{0, 0, 0}},
       "connection reset",
       16,
       {},
       "Truncated header: connection reset"},
      {"length over the buffer", {{0, 0, 0, 17}, Bytes(17, 1)}, {}, 16, {}, "Message too long"},
      {"length with the top bit set", {{0x80, 0, 0, 1, 5}}, {}, 16, {}, "Message too long"},
      {"all ones length", {{0xff, 0xff, 0xff, 0xff}}, {}, 16, {}, "Message too long"},
      {"length equal to the buffer", {{0, 0, 0, 4, 11, 1, 2, 3}}, {}, 4, Bytes{11, 1, 2, 3}, ""},
      {"length zero", {{0, 0, 0, 0}}, {}, 16, Bytes{}, ""},
      {"byte by byte", {{0}, {0}, {0}, {2}, {13}, {9}}, {}, 16, Bytes{13, 9}, ""},
      {"body cut short", {{0, 0, 0, 5, 11, 1}}, {}, 16, {}, "unexpected EOF"},
      {"body read failure passes unchanged", {{0, 0, 0, 5, 11}}, "broken pipe", 16, {}, "broken pipe"},
  };
  return cases;
}

TEST(ReadMessage, Cases) {
  for (const auto& c : frameCases()) {
    SCOPED_TRACE(c.name);
    ChunkStream in(c.chunks, c.end);
    std::vector<uint8_t> buf(c.buffer);
    auto r = ReadMessage(buf, in);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Bytes(r->Rest().begin(), r->Rest().end()), *c.body);
      EXPECT_EQ(r->Rest().data(), buf.data());  // the body sits at the buffer's start
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A transport that gathers bytes sees what ReadMessage would for the same
// bytes: once the stream has ended, the same body or the same error; before,
// nothing until the frame is whole.
TEST(FindFrame, AgreesWithReadMessage) {
  for (const auto& c : frameCases()) {
    SCOPED_TRACE(c.name);
    Bytes all;
    for (const Bytes& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    const Error end = c.end ? Error(*c.end) : ErrEOF();
    auto r = FindFrame(all, c.buffer, &end);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(Bytes((*r)->body.Rest().begin(), (*r)->body.Rest().end()), *c.body);
      EXPECT_EQ((*r)->size, 4 + c.body->size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
    auto open = FindFrame(all, c.buffer, nullptr);
    if (c.error == "Message too long") {
      EXPECT_FALSE(open.has_value());  // refused as soon as the length is there
    } else if (!c.body) {
      ASSERT_TRUE(open.has_value());
      EXPECT_FALSE(open->has_value());
    }
  }
}

TEST(FindFrame, TakesTheFirstOfSeveralFrames) {
  const Bytes two = {0, 0, 0, 1, 11, 0, 0, 0, 2, 13, 7, 0};
  auto first = FindFrame(two, 16, nullptr);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->size, 5u);
  EXPECT_EQ((*first)->body.Rest().size(), 1u);
  auto second = FindFrame(std::span<const uint8_t>(two).subspan(5), 16, nullptr);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->size, 6u);
  const Error end = ErrEOF();
  auto third = FindFrame(std::span<const uint8_t>(two).subspan(11), 16, &end);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "Truncated header: unexpected EOF");
}

// The rest moves to the front, and nothing of the frame taken off stays behind it.
TEST(DropFrame, MovesTheRestAndWipesWhatItLeaves) {
  std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6, 7, 9, 9};
  EXPECT_EQ(DropFrame(buffer, 7, 5), 2u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{6, 7, 0, 0, 0, 0, 0, 9, 9}));
  EXPECT_EQ(DropFrame(buffer, 2, 2), 0u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 9, 9}));
}

TEST(ReadMessage, TooLongReadsNothingMore) {
  ChunkStream in({{0, 0, 1, 0}, Bytes(256, 7)});
  std::vector<uint8_t> buf(255);
  auto r = ReadMessage(buf, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Message too long");
  EXPECT_EQ(in.left(), 256u);
}

TEST(ReadMessage, EndOfStreamIsTheNamedError) {
  ChunkStream in({});
  std::vector<uint8_t> buf(8);
  auto r = ReadMessage(buf, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrEOF());
}

// A transport takes ErrEOF anywhere in the chain for a peer that closed
// between frames; an end inside the length is not one.
TEST(ReadMessage, EndInsideTheLengthIsNoEndOfStream) {
  ChunkStream in({{0, 0, 0}});
  std::vector<uint8_t> buf(8);
  auto r = ReadMessage(buf, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrEOF()));
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace zelvo::agent
