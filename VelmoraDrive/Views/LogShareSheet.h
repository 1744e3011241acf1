#pragma once
// The sheet in which the user picks log files, optionally describes what happened, and sends them
// to support (DriveController::shareLogs). Window-modal over the main window, 520 wide. It never
// closes while a send runs: the dismiss button is disabled and Escape and the close button are
// ignored. Its state starts anew each time it is made.
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateAccounts.h"

#include <QDialog>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class BoxedTextEditor;
class DriveController;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

class LogShareSheet final : public QDialog {
public:
    static constexpr int sheetWidth = 520;

    // `target` is the account the logs are sent for (DriveLog::reportAccount when the sheet is made).
    LogShareSheet(std::shared_ptr<DriveController> controller, std::optional<DriveSharedState::Account> target,
                  QWidget* parent = nullptr);
    ~LogShareSheet() override;

    struct Success {};
    struct Failure {
        std::string description;
    };
    using Result = std::variant<Success, Failure>;

    // Lists the log files newest first; the selection is kept.
    void loadFiles();
    void selectAll();
    void selectNone();
    // Sends the chosen files, newest first; nothing without a choice.
    void send();
    // The progress callback handed to the controller: any thread; each value is stored by its own
    // job on the main thread.
    std::function<void(double)> reportProgress();

    const std::vector<DriveLog::File>& files() const { return files_; }
    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> names);
    bool isSending() const { return isSending_; }
    double progress() const { return progress_; }
    const std::optional<Result>& result() const { return result_; }
    // Every progress value stored, with whether it was stored on the sheet's own thread.
    const std::vector<std::pair<double, bool>>& storedProgress() const { return storedProgress_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static void runSend(LogShareSheet* sheet, std::shared_ptr<bool> alive, std::string description,
                        std::vector<DriveLog::File> chosen);
    void storeProgress(double value);
    void finish(Result result);
    void refresh();
    void showSelectionInTable();

    std::shared_ptr<DriveController> controller_;
    std::optional<DriveSharedState::Account> target_;
    std::vector<DriveLog::File> files_;
    std::set<std::string> selection_;
    bool isSending_ = false;
    double progress_ = 0;
    std::optional<Result> result_;
    std::vector<std::pair<double, bool>> storedProgress_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool loaded_ = false;

    QTableWidget* table_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QPushButton* selectNone_ = nullptr;
    QLabel* count_ = nullptr;
    BoxedTextEditor* description_ = nullptr;
    QWidget* recipient_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QWidget* succeeded_ = nullptr;
    QWidget* failed_ = nullptr;
    QPushButton* dismiss_ = nullptr;
    QPushButton* share_ = nullptr;
};
