#pragma once
// Temporary AWS credentials kept in the user's AWS shared credentials file
// while an AWS role is selected: a marked block under "[default]", fetched
// again 2 minutes before it expires.
//
// Process-wide state: one refresh timer (its own lock) and one lock for the
// file, held across each whole read-modify-write. Every role change and every
// stop bumps a generation counter; a fetch that finishes under an older
// generation writes nothing and leaves the newer state alone. The locks are
// never nested with each other or with any other lock, but for Exit(),
// whose exit step (lockCredentialsFileForExit) takes the file lock after its
// own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent.h"
#include "lib/utils/model/role/role.h"

namespace zelvo::daemon {

// The AWS credentials file path; empty when the option could not be expanded,
// so every file operation on it fails.
void SetAWSCredentialsPath(std::string path);
const std::string& AWSCredentialsPath();

// The REST client of the daemon's agent at the moment of the call (null
// while there is none): each fetch of the chain asks it anew, so a fetch after
// a reload uses the reloaded server.
using RestClientSource = std::function<agent::RestClientPtr()>;

// Starts the fetch-and-refresh chain for the agent's selected AWS role; does
// nothing when none is selected. When its task cannot start, the role is
// dropped and its block cleared, and the error says so.
Status fetchAWSTemporaryToken(const agent::AgentPtr& agent, const std::string& path, RestClientSource restClient);

// Stops the refresh timer (its waiting task ends without fetching) and
// invalidates fetches still in flight.
void stopCredentialsTimer();

// For the end of the process: waits (a few seconds at most) for an edit of
// the file in progress and keeps the file lock from then on, so the process
// never ends between writing a temporary file of new secrets and renaming it;
// the temporary file of an edit that outlasts the wait is removed.
void lockCredentialsFileForExit();

// With credentials: writes or refreshes the block. Without (`creds` null):
// clears it. A read, status or write error is returned and leaves the file as
// it was; the file is replaced atomically in the folder it was read from by
// one for its owner (0600), keeping its group, which may read it (0640) when
// it could read the old file (when the user is not in that group: 0600 with
// the user's group). Only a regular file of the user, reached through links
// of the user or root, is edited. The edit of its text is editCredentialText
// (aws-editor.h).
Status modifyAWSConfigFile(const std::string& path, std::string_view roleName,
                           const model::role::AWSTokenResponse* creds);

// How long the chain waits before the next fetch: until 2 minutes before the
// expiry, but never less than a short pause, so credentials that are already
// (nearly) expired do not make the chain fetch in an unbroken loop.
std::chrono::milliseconds refreshDelay(std::chrono::system_clock::time_point expires,
                                       std::chrono::system_clock::time_point now);

}  // namespace zelvo::daemon
