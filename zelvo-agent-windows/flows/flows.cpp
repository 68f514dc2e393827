#include "zelvo-agent-windows/flows/flows.h"

#include "authorizer/api/authorizer.h"
#include "authorizer/api/errors.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/utils/http/http.h"
#include "zelvo-agent-windows/core/putty-settings.h"

namespace zelvo::winagent {
namespace {

// The REST client's base URL, refused when no server is configured.
Result<std::string> serverURL(agent::Agent& a) {
  std::string url = a.RestClient ? a.RestClient->GetBaseURL() : "";
  if (url.empty() || url == kNoEndpoint) return Fail(ErrServerURLMissing());
  return url;
}

// Login's steps 5 to 7: the password, then at most one challenge.
Status logIn(api::TokenProvider& provider, const UserCredentials& answer, FlowUI& ui) {
  auto st = provider.Login(answer.Username, answer.Password);
  if (st || !st.error().Is(api::ErrChallengeResponseRequired())) return st;
  auto challenge = provider.LoginChallenge();
  if (!challenge) return Fail(challenge.error());
  // A cancelled answer leaves the login unfinished; the targets request then says so.
  auto reply = ui.GetMFAAnswer(challenge->Instruction, challenge->Challenge, challenge->Echo);
  if (!reply) return {};
  return provider.LoginChallengeResponse(reply->Answer);
}

std::vector<ui::TargetHostEntry> targetEntries(const std::vector<agent::TargetHost>& hosts) {
  std::vector<ui::TargetHostEntry> entries;
  for (const auto& host : hosts) {
    ui::TargetHostEntry e;
    for (const auto& s : host.TargetServices) e.services.push_back({s.UserName, s.HostName, s.Roles});
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

const Error& ErrServerURLMissing() {
  static const Error err("Zelvo Server URL missing from settings");
  return err;
}

std::string serverName(std::string_view url) {
  // A text that parses only as a relative reference names no host: it is shown as typed.
  if (auto parsed = http::ParseUrl(url); parsed && !parsed->host.empty()) return parsed->host;
  return std::string(url);
}

Status login(TrayAgent& tray, Registry& registry, FlowUI& ui) {
  agent::Agent& a = tray.Agent();
  // A logout over the channel cleared it; the flow logs the same client in.
  if (!a.GetAuthorizer()) a.SetAuthorizer(api::NewAgentAuthorizer(tray.CurrentOAuth()));
  auto url = serverURL(a);
  if (!url) return Fail(url.error());
  auto answer = ui.GetUserCredentials(serverName(*url));
  if (!answer) return {};
  if (auto st = logIn(*tray.CurrentOAuth(), *answer, ui); !st) return st;
  auto targets = a.GetTargets(-1, -1);
  if (!targets) return Fail(targets.error());
  (void)initZelvoSessionRegistry(registry, *targets);
  return {};
}

Status connectionsDialog(TrayAgent& tray, Registry& registry, FlowUI& ui) {
  agent::Agent& a = tray.Agent();
  auto user = a.RestClient ? a.RestClient->GetLoginStatus() : Result<std::string>(Fail(ErrServerURLMissing()));
  if (!user) return Fail(user.error());
  auto url = serverURL(a);
  if (!url) return Fail(url.error());
  ConnectionsView view;
  view.user = *user;
  view.server = serverName(*url);
  auto roles = a.GetRoles(-1, -1);
  if (!roles) return Fail(roles.error());
  for (const auto& r : *roles) view.roles.push_back(r.Name);
  if (auto role = a.GetSelectedRole()) view.selectedRole = role->Name;
  auto targets = a.GetTargets(-1, -1);
  if (!targets) return Fail(targets.error());
  view.targets = targetEntries(*targets);
  if (auto target = a.GetSelectedTarget()) view.selectedTarget = target->TargetString();
  const ui::ConnectCommands commands = ui.GetConnectCommands();
  view.clients = commands.labels;
  // The sessions are fresh before any client can be started.
  (void)initZelvoSessionRegistry(registry, *targets);
  auto choice = ui.GetConnectionSettings(view);
  if (!choice) return {};
  if (auto st = a.SelectRole(choice->Role); !st) return st;
  if (auto st = a.SelectTarget(choice->Target); !st) return st;
  if (choice->Connect) return ui.Connect(choice->Client, commands, choice->Target);
  return {};
}

}  // namespace zelvo::winagent
