#pragma once
// The agent socket served on the event loop. Each connection costs its
// descriptor and one frame buffer: frames are gathered as they arrive, and
// its requests are carried out one at a time in the order sent, every whole
// frame to the end of the stream, also after the client has closed. A
// request that needs no server call is answered on the loop; the others run
// on the server-call pool, one per connection at a time. No reply is written
// to a client that has gone, and the server calls made only to answer it
// stop (the keyring's client-gone check).

#include <memory>

#include "lib/base/error.h"
#include "lib/base/task-pool.h"
#include "lib/secsh/private_key.h"

namespace zelvo::eventloop {
class EventLoop;
}

namespace zelvo::daemon {

// Takes over the listening socket `listener` and accepts on `loop` for the
// process's life: each client of the user or root gets a connection whose
// keyring holds `key`. Accept failures are logged and back off, so a full
// descriptor table does not spin the loop.
Status ServeAgentSocket(int listener, secsh::PrivateKeyPtr key, const std::shared_ptr<eventloop::EventLoop>& loop,
                        std::shared_ptr<TaskPool> calls);

}  // namespace zelvo::daemon
