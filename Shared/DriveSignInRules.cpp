/*
 * Checks the company and the login id byte by byte without changing them, and leaves the password
 * rule to DriveAPIClient.
 */
#include "Shared/DriveSignInRules.h"

#include "Shared/DriveAPIClient.h"

namespace DriveSignInRules {

namespace {
// Plain range tests do not depend on the locale, and the bytes of a non-ASCII character fail them.
bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool isValidCompany(std::string_view company) {
    if (company.empty() || company.size() > 63) return false;
    for (char c : company)
        if (!isASCIIAlphanumeric(c) && c != '-') return false;
    // front and back need a non-empty text, ensured above; "a-b" passes, "-ab" does not.
    return company.front() != '-' && company.back() != '-';
}

bool isValidLoginId(std::string_view loginId) {
    if (loginId.empty()) return false;
    for (char c : loginId)
        if (!isASCIIAlphanumeric(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool isValidPassword(std::string_view password) { return DriveAPIClient::isAllowedPassword(password); }

bool canSubmit(std::string_view company, std::string_view loginId, std::string_view password) {
    return isValidCompany(company) && isValidLoginId(loginId) && isValidPassword(password);
}

}  // namespace DriveSignInRules
