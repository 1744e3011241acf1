#include "Platform/Desktop/NotificationCenter.h"

#include "Platform/Files.h"

#include <cstdio>

namespace Platform {

std::string newNotificationIdentifier() {
    std::string bytes = Files::randomBytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // variant 10
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(bytes[i]));
        text += hex;
    }
    return text;
}

void ScriptedNotificationCenter::requestAuthorization(std::function<void(bool granted)> completion) {
    ++authorizationRequests;
    if (completion) completion(authorizationGranted);
}

void ScriptedNotificationCenter::getNotificationSettings(std::function<void(NotificationSettings)> completion) {
    if (completion) completion(settings);
}

void ScriptedNotificationCenter::add(const NotificationRequest& request,
                                     std::function<void(std::optional<std::string> error)> completion) {
    if (!addFailure) posted.push_back(request);
    if (completion) completion(addFailure);
}

void ScriptedNotificationCenter::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
    handler_ = std::move(handler);
}

bool ScriptedNotificationCenter::click(const std::string& requestIdentifier) {
    for (const auto& request : posted) {
        if (request.identifier != requestIdentifier) continue;
        if (handler_) handler_({request.identifier, request.categoryIdentifier, defaultNotificationAction});
        return true;
    }
    return false;
}

}  // namespace Platform
