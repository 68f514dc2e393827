#pragma once
// The event loop's io context, for the source files that put Asio work on
// it. Kept out of event-loop.h: Asio compiles slowly.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string_view>

#include "lib/utils/eventloop/event-loop.h"

namespace zelvo::eventloop {

// Runs `ioc`'s handlers on the calling thread until it is stopped or runs
// out of work. A handler that lets an exception out (an allocation deep in a
// library) is logged as "<what> handler failed: ..."; the thread goes on with
// the rest, so no client's failure ends the program.
void RunHandlers(boost::asio::io_context& ioc, std::string_view what);

struct EventLoop::Core {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
};

}  // namespace zelvo::eventloop
