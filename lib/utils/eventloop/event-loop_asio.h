#pragma once
// The event loop's io context, for the source files that put Asio work on
// it. Kept out of event-loop.h: Asio compiles slowly.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/utils/eventloop/event-loop.h"

namespace zelvo::eventloop {

struct EventLoop::Core {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
};

}  // namespace zelvo::eventloop
