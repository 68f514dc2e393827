// The one file of the agent proxy that sees Beast (its parser only).

#include "zelvo-agent-unix/proxy/request-head.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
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

}  // namespace zelvo::daemon::proxy_internal
