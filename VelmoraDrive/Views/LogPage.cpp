/*
 * Shows the end of the log files and keeps it current. A coroutine started by the constructor
 * repeats one pass until the page goes: collectTail gathers the lines, apply compares them with
 * lines_ and redraws only on a difference, then the loop sleeps. lines_ is what the text view
 * shows and what the copy button puts on the clipboard. The page and the coroutine share the
 * alive_ flag, which tells the coroutine whether its page pointer may still be used.
 */
#include "VelmoraDrive/Views/LogPage.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/ByteCount.h"
#include "Platform/PlatformWords.h"
#include "Shared/DriveLog.h"
#include "VelmoraDrive/Views/Style.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

using namespace Platform::Async;

namespace {
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Newlines go between the lines only, so there is none at the end, and no lines give an empty
// text.
QString joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return QString::fromStdString(text);
}
}  // namespace

LogPage::LogPage(MainExecutor& executor, std::function<void()> showLogs, QWidget* parent)
    : QWidget(parent), showLogs_(std::move(showLogs)) {
    setObjectName(QStringLiteral("LogPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(20, 20, 20, 20);
    header->setSpacing(8);  // the default gap; a nested row would take the page's 0
    auto* title = Style::plainLabel(QStringLiteral("ログ"), this);
    title->setObjectName(QStringLiteral("title"));
    Style::setTextStyle(title, Style::TextStyle::title2, true);
    header->addWidget(title);
    header->addStretch(1);
    totalSize_ = Style::plainLabel(this);
    totalSize_->setObjectName(QStringLiteral("totalSize"));
    Style::setTextStyle(totalSize_, Style::TextStyle::caption);
    Style::setTint(totalSize_, Style::Tint::secondary);
    header->addWidget(totalSize_);
    reveal_ = new QPushButton(qt(Platform::PlatformWords::adapt("Finder で表示")), this);
    reveal_->setObjectName(QStringLiteral("revealButton"));
    Style::padSides(reveal_);
    header->addWidget(reveal_);
    copy_ = new QPushButton(QStringLiteral("コピー"), this);
    copy_->setObjectName(QStringLiteral("copyButton"));
    Style::padSides(copy_);
    header->addWidget(copy_);
    layout->addLayout(header);

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("logText"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(Style::monospaced(Style::TextStyle::caption));
    auto* textArea = new QHBoxLayout();
    textArea->setContentsMargins(20, 0, 20, 20);
    textArea->addWidget(text_);
    layout->addLayout(textArea, 1);

    connect(reveal_, &QPushButton::clicked, this, [this] {
        if (showLogs_) showLogs_();
    });
    connect(copy_, &QPushButton::clicked, this, [this] { copyLines(); });
    showTotalSize();
    // Started last, because a pass writes to text_ and totalSize_.
    loader_ = spawn(executor, loadTail(this, alive_));
}

// The coroutine holds its own reference to the flag, so if it resumes after the page is gone it
// reads false and ends without touching the page.
LogPage::~LogPage() {
    *alive_ = false;
    loader_.cancel();
}

std::vector<std::string> LogPage::collectTail() {
    std::vector<std::string> collected;
    auto files = DriveLog::files();
    // Walks from the newest file back and stops once enough lines are collected, so older files
    // are not read needlessly.
    for (auto it = files.rbegin(); it != files.rend() && collected.size() < maxLines; ++it) {
        auto lines = DriveLog::tail(it->url, tailBytes);
        // Empty lines go before the count is taken, so they use up none of maxLines.
        lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
        collected.insert(collected.begin(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
    // Each older file was put in front, so the surplus is at the start: 300 lines from the newest
    // file and 400 from the one before make 700, and the oldest 200 are dropped.
    if (collected.size() > maxLines) collected.erase(collected.begin(), collected.end() - maxLines);
    return collected;
}

void LogPage::apply(std::vector<std::string> lines) {
    if (lines == lines_) return;  // nothing redrawn, the scroll position stays
    const bool countChanged = lines.size() != lines_.size();
    QScrollBar* bar = text_->verticalScrollBar();
    const int position = bar->value();
    lines_ = std::move(lines);
    text_->setPlainText(joined(lines_));
    // The first filled pass goes from 0 lines to some, so it counts as a change and the page opens
    // at the end.
    if (countChanged && !lines_.empty()) {
        // Follow the end: the last line at the bottom.
        text_->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    } else {
        // Replacing the text resets the view; the user's place is kept.
        bar->setValue(position);
    }
    showTotalSize();
}

void LogPage::showTotalSize() { totalSize_->setText(qt(Platform::ByteCount::fileStyle(DriveLog::totalSize()))); }

void LogPage::copyLines() { QGuiApplication::clipboard()->setText(joined(lines_)); }

Task<> LogPage::loadTail(LogPage* page, std::shared_ptr<bool> alive) {
    for (;;) {
        co_await checkCancellation();
        // Nothing suspends between this check and the use of page, and it is repeated after each
        // sleep.
        if (!*alive) co_return;
        page->apply(collectTail());
        co_await sleepFor(std::chrono::duration_cast<Platform::Duration>(refreshInterval));
    }
}
