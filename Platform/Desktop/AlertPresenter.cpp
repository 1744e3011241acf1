/*
 * Stands in for real dialogs by queueing completions and running them in the order presented,
 * either from a test's call or at once from a scripted answer.
 */
#include "Platform/Desktop/AlertPresenter.h"

namespace Platform {

void ScriptedAlertPresenter::present(const Alert& alert, std::function<void(std::size_t)> completion) {
    alerts.push_back(alert);
    pendingAlerts_.push_back(std::move(completion));
    if (!scriptedAnswers.empty()) {
        std::size_t index = scriptedAnswers.front();
        // Taken off before answering, because the completion may present another alert, which must
        // get the next scripted answer.
        scriptedAnswers.pop_front();
        // Goes to the oldest open alert, which is an earlier one if that is still unanswered.
        answer(index);
    }
}

void ScriptedAlertPresenter::presentSavePanel(const SavePanel& panel,
                                              std::function<void(std::optional<std::filesystem::path>)> completion) {
    panels.push_back(panel);
    pendingPanels_.push_back(std::move(completion));
    if (!scriptedSaveAnswers.empty()) {
        auto file = scriptedSaveAnswers.front();
        scriptedSaveAnswers.pop_front();
        answerSavePanel(std::move(file));
    }
}

bool ScriptedAlertPresenter::answer(std::size_t buttonIndex) {
    if (pendingAlerts_.empty()) return false;
    auto completion = std::move(pendingAlerts_.front());
    // Removed before the completion runs, so a nested answer() reaches the next alert and not this
    // one again.
    pendingAlerts_.pop_front();
    if (completion) completion(buttonIndex);
    return true;
}

bool ScriptedAlertPresenter::answerSavePanel(std::optional<std::filesystem::path> file) {
    if (pendingPanels_.empty()) return false;
    auto completion = std::move(pendingPanels_.front());
    pendingPanels_.pop_front();
    if (completion) completion(std::move(file));
    return true;
}

}  // namespace Platform
