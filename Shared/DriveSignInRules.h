#pragma once
// What may be sent as a sign-in: the rules the login form shows as the user types and the controller
// applies again before it sends. The texts are taken exactly as typed (no trimming, case kept).
#include <string_view>

namespace DriveSignInRules {

// One host label: 1 to 63 ASCII letters, digits and hyphens, neither end a hyphen.
bool isValidCompany(std::string_view company);
// One or more ASCII letters, digits, "_", "." and "-".
bool isValidLoginId(std::string_view loginId);
// Not empty, and only the 94 printable ASCII characters (no blank, nothing beyond ASCII).
bool isValidPassword(std::string_view password);
// All three.
bool canSubmit(std::string_view company, std::string_view loginId, std::string_view password);

}  // namespace DriveSignInRules
