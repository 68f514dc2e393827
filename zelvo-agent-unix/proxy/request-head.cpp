// The one file of the agent proxy that sees Beast (its parser only).

#include "zelvo-agent-unix/proxy/request-head.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>

namespace zelvo::daemon::proxy_internal {

namespace bhttp = boost::beast::http;

std::expected<RequestHead, HeadFailure> ReadRequestHead(int fd, std::chrono::steady_clock::time_point deadline,
                                                        std::string& rest) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxHeadBytes));
  parser.eager(false);
  std::string pending;
  char buf[4096];
  while (!parser.is_header_done()) {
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
    while (!pending.empty() && !parser.is_header_done()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::header_limit) return std::unexpected(HeadFailure::kTooLarge);
      if (ec) return std::unexpected(HeadFailure::kMalformed);
    }
    if (pending.size() > kMaxHeadBytes) return std::unexpected(HeadFailure::kTooLarge);
  }
  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  if (req.version() != 10 && req.version() != 11) return std::unexpected(HeadFailure::kVersion);
  head.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  rest = std::move(pending);
  return head;
}

}  // namespace zelvo::daemon::proxy_internal
