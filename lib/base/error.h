#pragma once
// Error values of the whole suite.
//
// An Error carries a fixed English text and, optionally, the error that
// caused it; its message is "text: cause message". Copies of an Error share
// one identity: named errors are single values made once (see the accessor
// functions that return `const Error&`) and callers compare against them with
// Is(), which also looks through the cause chain. Errors are immutable and may
// be shared between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo {

class Error {
 public:
  explicit Error(std::string text);
  Error(std::string text, const Error& cause);

  // The full message: the text, then ": " and the cause's message when there is one.
  const std::string& Message() const { return impl_->message; }
  // The text alone, without the cause.
  const std::string& Text() const { return impl_->text; }
  // The cause, or nullptr.
  const Error* Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;
  // Identity comparison: true only for copies of one value.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The one spelling of a failing return: `return Fail("text");`,
// `return Fail("text", cause);`, or `return Fail(err);` with an Error at hand
// (a copy keeps its identity; a temporary is moved in).
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(std::string text, const Error& cause) {
  return std::unexpected<Error>(Error(std::move(text), cause));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The two end-of-input errors shared by every reader.
const Error& ErrEOF();            // "EOF": the input ended before the first byte of an item
const Error& ErrUnexpectedEOF();  // "unexpected EOF": the input ended inside an item

// The C library's text for the errno value `err`, as strerror writes it
// ("No such file or directory"), but safe on any thread: it is read with
// strerror_r (strerror_s under Windows) into a buffer of the call's own.
// Messages in the Unix programs' own lower-case style take posix::ErrnoText
// instead.
std::string StrError(int err);

}  // namespace zelvo
