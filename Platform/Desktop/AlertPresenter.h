#pragma once
// Alerts and the save panel. An alert or panel is application-modal: it blocks input to the
// windows while it shows, but the main loop keeps running (it is never a nested loop), and its
// answer arrives through the completion, on the main thread, exactly once. An alert still open when
// its presenter is destroyed closes without an answer.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

enum class AlertStyle { informational, warning, critical };

struct AlertButton {
    std::string title;
    bool destructive = false;  // shown as the action that destroys something
    bool cancel = false;       // answered by Escape and by closing the alert
};

struct Alert {
    AlertStyle style = AlertStyle::warning;
    std::string messageText;
    std::string informativeText;
    // In this order; the first that is not destructive is the default button (Return). None: one "OK".
    std::vector<AlertButton> buttons;
};

struct SavePanel {
    std::string title;
    std::string proposedName;
    // File name extensions without the dot; the first is added to a name that carries none of them.
    std::vector<std::string> allowedExtensions;
    std::optional<std::filesystem::path> directory;  // where the panel opens; none: the home folder
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert and returns at once; the completion gets the index of the chosen button.
    virtual void present(const Alert& alert, std::function<void(std::size_t)> completion) = 0;
    // Shows the save panel and returns at once; the completion gets the chosen file, or none when
    // the user cancelled.
    virtual void presentSavePanel(const SavePanel& panel,
                                  std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

// For tests: keeps what was presented; the test answers in order, or scripts the answers ahead so
// each alert is answered as it is presented (before present() returns).
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    void present(const Alert& alert, std::function<void(std::size_t)> completion) override;
    void presentSavePanel(const SavePanel& panel,
                          std::function<void(std::optional<std::filesystem::path>)> completion) override;

    // Answers the oldest open alert / save panel; false when none is open.
    bool answer(std::size_t buttonIndex);
    bool answerSavePanel(std::optional<std::filesystem::path> file);

    std::deque<std::size_t> scriptedAnswers;
    std::deque<std::optional<std::filesystem::path>> scriptedSaveAnswers;
    std::vector<Alert> alerts;     // every alert presented, in order
    std::vector<SavePanel> panels;  // every save panel presented, in order
    std::size_t openAlerts() const { return pendingAlerts_.size(); }
    std::size_t openSavePanels() const { return pendingPanels_.size(); }

private:
    std::deque<std::function<void(std::size_t)>> pendingAlerts_;
    std::deque<std::function<void(std::optional<std::filesystem::path>)>> pendingPanels_;
};

}  // namespace Platform
