#pragma once
// The tunnel io threads' io context, for the source files of the proxy
// connections that put Asio work on it. Kept out of proxy-connection.h:
// Asio compiles slowly.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/secsh/agent/proxyconn/proxy-connection.h"

namespace zelvo::agent {

struct TunnelIo::Core {
  explicit Core(int threads) : ioc(threads) {}
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
};

}  // namespace zelvo::agent
