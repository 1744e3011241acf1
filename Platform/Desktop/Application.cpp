/*
 * Turns quit requests into at most one loop exit. terminate() puts the question to the delegate
 * and then goes ahead, holds the request for replyToApplicationShouldTerminate(), or drops it.
 * Three flags carry that state between calls, and both ways to the exit meet in goAhead().
 */
#include "Platform/Desktop/Application.h"

namespace Platform {

void Application::terminate() {
    if (deciding_ || awaitingReply_ || terminated_) return;
    deciding_ = true;
    TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate() : TerminateReply::terminateNow;
    deciding_ = false;
    switch (reply) {
    case TerminateReply::terminateNow:
        goAhead();
        break;
    case TerminateReply::terminateLater:
        awaitingReply_ = true;
        break;
    case TerminateReply::terminateCancel:
        break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!awaitingReply_) return;
    awaitingReply_ = false;
    if (shouldTerminate) goAhead();
}

void Application::reopen() {
    if (delegate_) delegate_->applicationShouldHandleReopen(hasVisibleWindows());
}

void Application::becameActive() {
    if (delegate_) delegate_->applicationDidBecomeActive();
}

void Application::goAhead() {
    if (terminated_) return;
    // Set before the delegate is told, so a terminate() made from inside
    // applicationWillTerminate() returns early and cannot start a second exit.
    terminated_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    exitMainLoop();
}

}  // namespace Platform
