#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "zelvo-agent-windows/launch/launch.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {

ui::ConnectCommands getConnectCommands() {
  auto key = CurrentUserRegistry().OpenKey(kConnectCommandKey, kKeyAllAccess);
  return ui::readConnectCommands(key ? key->get() : nullptr);
}

namespace {

// The exit status of the started program, or why it did not run.
Status run(const std::vector<std::string>& words) {
  // Along PATH only: a program of the client's name in the current folder or
  // beside the agent is not the configured client.
  auto path = w32::GetEnvironmentVariable("PATH");
  if (!path) return Fail(path.error());
  auto program = w32::SearchPath(*path, words.front());
  if (!program) return Fail(program.error());
  auto started = w32::CreateProcess(*program, ui::CommandLine(words));
  if (!started) return Fail(started.error());
  (void)w32::CloseHandle(started->hThread);
  auto code = w32::WaitServingMessages(started->hProcess);
  (void)w32::CloseHandle(started->hProcess);
  if (!code) return Fail(code.error());
  if (*code != 0) return Fail(Format("exit status %d", *code));
  return {};
}

}  // namespace

Status connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) {
  auto words = ui::connectWords(label, commands, target);
  if (!words) return Fail(words.error());
  const std::string joined = ui::JoinWords(*words);
  if (auto ran = run(*words); !ran) return Fail(Format("Failed to launch %s: %v", joined, ran.error()));
  diag::Printf("Launched %s\n", joined);
  return {};
}

}  // namespace zelvo::winagent
