// Feeds outside bytes to the Pageant request as the shared mapping holds it.
// The first byte sets the size of the reply that the agent gives (0 up to
// past the view); the rest is the mapped view. A request is served only when
// its length fits the bound and the view, the agent sees exactly the bytes
// after the length, and the view then starts with the reply; otherwise the
// view is left as the client wrote it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zelvo-agent-windows/core/pageant.h"

namespace {

using zelvo::Bytes;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes view(data + 1, data + size);
  const Bytes before = view;
  const size_t replySize = (size_t{data[0]} * 37) % (view.size() + 2);
  Bytes seen;
  bool served = false;
  zelvo::winagent::PageantHandler handler{nullptr, [&](zelvo::secsh::Reader body) -> zelvo::Result<Bytes> {
                                            served = true;
                                            seen.assign(body.Rest().begin(), body.Rest().end());
                                            Bytes reply(replySize);
                                            for (size_t i = 0; i < reply.size(); i++)
                                              reply[i] = static_cast<uint8_t>(i);
                                            return reply;
                                          }};
  auto st = zelvo::winagent::processMessage(view, handler);
  uint32_t length = 0;
  if (before.size() >= 4)
    length = uint32_t{before[0]} << 24 | uint32_t{before[1]} << 16 | uint32_t{before[2]} << 8 | before[3];
  const bool fits =
      before.size() >= 4 && length <= zelvo::winagent::kAgentMaxMessageLength && length <= before.size() - 4;
  Check(served == fits);
  if (served) Check(seen == Bytes(before.begin() + 4, before.begin() + 4 + length));
  Check(st.has_value() == (fits && replySize <= view.size()));
  if (!st) {
    Check(view == before);
    return 0;
  }
  for (size_t i = 0; i < replySize; i++) Check(view[i] == static_cast<uint8_t>(i));
  Check(std::memcmp(view.data() + replySize, before.data() + replySize, view.size() - replySize) == 0);
  return 0;
}
