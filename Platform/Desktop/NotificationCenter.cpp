/*
 * Creates notification identifiers and implements the in-memory centre. Its completions run before
 * the method returns, and posted requests stay in a list where click() looks them up to call the
 * stored handler.
 */
#include "Platform/Desktop/NotificationCenter.h"

#include "Platform/Files.h"

#include <cstdio>

namespace Platform {

std::string newNotificationIdentifier() { return Files::randomUUID(); }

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
        // The response holds its own copies of the strings and the loop is left right after the
        // call, so the handler may add() another request even though that can reallocate posted.
        if (handler_) handler_({request.identifier, request.categoryIdentifier, defaultNotificationAction});
        return true;
    }
    return false;
}

}  // namespace Platform
