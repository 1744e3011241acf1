#pragma once
// Addresses of the update as curl itself parses them, so what is checked is what is fetched.
#include <optional>
#include <string>

namespace UpdateAddress {

// The path of an absolute URL, percent-decoded; none when it is not an absolute URL or its path
// decodes to a NUL.
std::optional<std::string> decodedPath(const std::string& url);
// A redirect's Location (absolute or relative) resolved against the URL that answered; none when
// it cannot be resolved.
std::optional<std::string> resolve(const std::string& base, const std::string& location);

}  // namespace UpdateAddress
