#pragma once
// What an account key may be, for the programs that take one from a domain identifier.
#include <string_view>

namespace DriveSharedState {

// Whether `key` can be an account key as accountKey() makes them: not empty, not "." or "..", valid
// UTF-8 of letters, marks, numbers, "-", "_" and "." only. What a domain identifier carries behind
// the prefix must be one before any program takes it as a folder name.
bool isAccountKey(std::string_view key);

}  // namespace DriveSharedState
