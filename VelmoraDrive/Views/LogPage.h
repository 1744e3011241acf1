#pragma once
// The "ログ" page: the newest lines of the shared log files, read again every 2 seconds while the
// page exists, with the total size of the logs, a button that shows them in the file manager and
// one that copies the lines shown. The page's state starts empty each time it is made.
#include "Platform/Async/Task.h"
#include "Platform/Clock.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class LogPage final : public QWidget {
public:
    static constexpr std::size_t maxLines = 500;
    static constexpr std::int64_t tailBytes = 262144;
    static constexpr std::chrono::seconds refreshInterval{2};

    // The loader runs on `executor` (its clock times the refreshes) until the page goes.
    // `showLogs` is the "Finder で表示" action (LogMenuActions::showLogsInFinder in the program).
    LogPage(Platform::Async::MainExecutor& executor, std::function<void()> showLogs, QWidget* parent = nullptr);
    ~LogPage() override;

    // One pass of the loader: the last lines of the newest files, at most maxLines, oldest first.
    static std::vector<std::string> collectTail();
    // Shows `lines` unless they are what is shown already.
    void apply(std::vector<std::string> lines);

    const std::vector<std::string>& lines() const { return lines_; }
    QPlainTextEdit* textView() const { return text_; }

private:
    static Platform::Async::Task<> loadTail(LogPage* page, std::shared_ptr<bool> alive);
    void copyLines();
    void showTotalSize();

    std::vector<std::string> lines_;
    QLabel* totalSize_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    std::function<void()> showLogs_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Platform::Async::TaskHandle loader_;
};
