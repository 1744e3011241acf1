#pragma once
// The extension's side of the session: the re-login prompt when the session has expired (at most
// once every 600 seconds across every process) and the session's folder-depth limit. The account
// itself is selected from the domain identifier (DriveSharedState::selectAccount); the client
// factory and the expiry mark run the prompt through the expiry hook the principal object installs.
#include "Platform/Keychain.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace DriveSharedState {

// Under the state lock (<state>/.lock; unlocked when it cannot be opened): shouldEscalateAuthExpiry.
bool escalateAuthExpiryIfDue(double intervalSeconds);
// True, and the time recorded in auth-expired.json, when a mark exists that was never escalated or
// was escalated at least the interval ago; false without a readable mark.
bool shouldEscalateAuthExpiry(double intervalSeconds);
// The session's folder-depth limit; nothing without a session or a limit of at least 1.
std::optional<std::int64_t> maxFolderDepth();
std::optional<std::int64_t> maxFolderDepth(const Session& session);
// Reads the current account's session now and keeps nothing but the keychain's status: success when
// this process can read its credentials; itemNotFound when none is stored (or the keyring is another
// session's); another failure when the keychain cannot be read (a process whose session bus has ended).
Platform::Keychain::Status sessionReadStatus();
// The same through the session bus at the address, within the bound, without using it from then on.
Platform::Keychain::Status sessionReadStatus(const std::string& busAddress, std::chrono::milliseconds bound);

}  // namespace DriveSharedState

// The error of a job that has no session to work with (no client, or a renewal that found none):
// "not authenticated", on which the domain waits for a sign-in, only when the keychain says so (no
// session stored, or one marked expired); while the keychain cannot be read (its bus ended, the
// keyring locked or silent) "server unreachable", so the job is tried again and what the user did
// waits for a keychain that answers rather than for a restart. Reads the keychain once more.
std::exception_ptr missingSessionError();

// Starts the application that contains this program: the bundle three levels above the program's own
// location, when it ends in ".app"; otherwise only logs.
void launchContainerApp();
// The banner asking the user to sign in again (identifier "auth-expired", default sound).
void postAuthExpiredNotification();
