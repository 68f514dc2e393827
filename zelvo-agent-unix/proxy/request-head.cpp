// The one file of the agent proxy that sees Beast (its parser only).

#include "zelvo-agent-unix/proxy/request-head.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <exception>

namespace zelvo::daemon::proxy_internal {

namespace bhttp = boost::beast::http;

std::expected<size_t, HeadFailure> HeadBounds::Scan(std::string_view bytes) {
  const size_t end = std::min(bytes.size(), kMaxHeadBytes);
  for (; scanned_ < end; ++scanned_) {
    if (bytes[scanned_] != '\n') continue;
    size_t length = scanned_ - lineStart_;
    if (length > 0 && bytes[scanned_ - 1] == '\r') --length;
    if (length > kMaxFieldBytes) return std::unexpected(HeadFailure::kTooLarge);
    lineStart_ = scanned_ + 1;
    // The blank line; one at the very start is the parser's to refuse.
    if (length == 0) return lineStart_;
  }
  // A line end may still follow a line of exactly the bound: allow for its CR.
  if (bytes.size() - lineStart_ > kMaxFieldBytes + 1 || bytes.size() > kMaxHeadBytes) {
    return std::unexpected(HeadFailure::kTooLarge);
  }
  return 0;
}

std::expected<RequestHead, HeadFailure> ParseRequestHead(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxHeadBytes));
  parser.eager(false);
  boost::beast::error_code ec;
  try {
    (void)parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  } catch (const std::exception&) {
    // The parser throws (std::length_error) for what its fields cannot hold.
    return std::unexpected(HeadFailure::kTooLarge);
  }
  if (ec == bhttp::error::header_limit) return std::unexpected(HeadFailure::kTooLarge);
  if (ec || !parser.is_header_done()) return std::unexpected(HeadFailure::kMalformed);
  const auto& req = parser.get();
  if (req.version() != 10 && req.version() != 11) return std::unexpected(HeadFailure::kVersion);
  RequestHead out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  return out;
}

std::expected<RequestHead, HeadFailure> ReadRequestHead(int fd, std::chrono::steady_clock::time_point deadline,
                                                        std::string& rest) {
  HeadBounds bounds;
  std::string pending;
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(HeadFailure::kTimeout);
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(HeadFailure::kClosed);
    if (ready == 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(HeadFailure::kClosed);
    pending.append(buf, static_cast<size_t>(n));
    auto end = bounds.Scan(pending);
    if (!end) return std::unexpected(end.error());
    if (*end == 0) continue;
    auto head = ParseRequestHead(std::string_view(pending).substr(0, *end));
    if (head) rest = pending.substr(*end);
    return head;
  }
}

}  // namespace zelvo::daemon::proxy_internal
