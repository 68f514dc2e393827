/*
 * Copies out the address of each service of a host, and builds a principal's log text. Roles,
 * applications and service options are passed through json::Render, and the passphrase is left
 * out.
 */
#include "lib/utils/model/host/host.h"

#include "lib/base/format.h"
#include "lib/utils/json/render.h"

namespace zelvo::model::host {

std::vector<std::string> HostObject::GetServiceAddresses() const {
  std::vector<std::string> out;
  out.reserve(Services.size());
  for (const auto& s : Services) out.push_back(s.Address);
  return out;
}

std::string HostPrincipalsObject::String() const {
  return Format(
      "principal: '%s' use_user_account: %t source: '%s' roles: '%s' applications: '%s' service_options: '%v'",
      Principal, UseUserAccount, Source, json::Render(Roles), json::Render(Applications), json::Render(ServiceOptions));
}

}  // namespace zelvo::model::host
