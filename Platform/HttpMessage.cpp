/*
 * Builds a request through setters that return it for chaining, and finds a reply's header by
 * name, ignoring case.
 */
#include "Platform/Http.h"

#include <algorithm>
#include <cctype>

namespace Platform::Http {

Request& Request::addHeader(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

// Replaces all earlier body parts, files included, with this one string.
Request& Request::setBody(std::string bytes) {
    body.clear();
    body.emplace_back(std::move(bytes));
    return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
    auto equal = [&](const Header& h) {
        return std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(), [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
        });
    };
    // The first match wins, so a repeated header yields only its earliest value.
    auto found = std::find_if(headers.begin(), headers.end(), equal);
    if (found == headers.end()) return std::nullopt;
    return found->value;
}

}  // namespace Platform::Http
