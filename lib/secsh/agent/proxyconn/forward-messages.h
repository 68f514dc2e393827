#pragma once
// The forwarder's two messages of its own, in the record marshaller's form
// (fields in order, no tags). Plain records: the wire fuzz target reads them too.

#include <cstdint>
#include <string>

namespace zelvo::agent::proxyconn_internal {

// The forward request: type 40, the target and the token as SSH strings.
struct ReqForward {
  int8_t Type = 40;
  std::string Host;
  std::string Token;

  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Type);
    field(self.Host);
    field(self.Token);
  }
};

struct RespForward {
  int8_t Type = 0;
  int8_t Status = 0;
  std::string ID;

  template <typename Self, typename Field>
  static void Fields(Self& self, Field&& field) {
    field(self.Type);
    field(self.Status);
    field(self.ID);
  }
};

}  // namespace zelvo::agent::proxyconn_internal
