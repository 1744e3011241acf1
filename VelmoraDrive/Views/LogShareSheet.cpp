/*
 * Lets the user choose log files and sends them through the controller, showing progress and
 * outcome. The first showing lists the files; the choice lives in selection_ as file ids, and the
 * table and selection_ are kept in step in both directions. send copies the chosen files and hands
 * them to a coroutine, whose progress values come back as jobs posted to the controller's executor
 * and whose outcome arrives in finish. refresh derives the state of the buttons, labels and rows
 * from the fields, so it has to run after each change to them. Work that may outlast the sheet
 * checks the shared alive_ flag before touching it.
 */
#include "VelmoraDrive/Views/LogShareSheet.h"

#include "Platform/Async/Awaitables.h"
#include "Platform/ByteCount.h"
#include "VelmoraDrive/DriveApplication.h"
#include "VelmoraDrive/DriveController.h"
#include "VelmoraDrive/Views/BoxedTextEditor.h"
#include "VelmoraDrive/Views/Style.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

using namespace Platform::Async;

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }

// A symbol and a text in a tint, its colour also kept as a property the tests read.
QWidget* symbolRow(const char* name, const char* symbolName, const QString& text, Style::Tint tint, const char* colorRole,
                   QWidget* parent) {
    QWidget* row = Style::makeSymbolLabel(QString::fromLatin1(symbolName), text, tint, Style::TextStyle::caption, parent);
    row->setObjectName(QString::fromLatin1(name));
    row->setProperty("colorRole", QString::fromLatin1(colorRole));
    return row;
}
}  // namespace

LogShareSheet::LogShareSheet(std::shared_ptr<DriveController> controller,
                             std::optional<DriveSharedState::Account> target, QWidget* parent)
    : QDialog(parent), controller_(std::move(controller)), target_(std::move(target)) {
    setObjectName(QStringLiteral("LogShareSheet"));
    setWindowTitle(QStringLiteral("ログファイルの提供"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = Style::makeLabel(QStringLiteral("ログファイルの提供"), Style::TextStyle::title2, this);
    Style::setTextStyle(title, Style::TextStyle::title2, true);
    layout->addWidget(title);
    auto* intro = Style::makeLabel(
        QStringLiteral("提供するログファイルを選んでください。ファイルの内容（お客様のデータ）は含まれません。"),
        Style::TextStyle::callout, this);
    Style::setTint(intro, Style::Tint::secondary);
    layout->addWidget(intro);

    table_ = new QTableWidget(0, 2, this);
    table_->setObjectName(QStringLiteral("filesTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("ファイル"), QStringLiteral("サイズ")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // In this mode a plain click toggles one row and leaves the others as they are, so no modifier
    // key is needed to choose several files.
    table_->setSelectionMode(QAbstractItemView::MultiSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table_->setColumnWidth(1, 90);
    table_->setMinimumHeight(180);
    layout->addWidget(table_, 1);

    auto* selectionRow = new QHBoxLayout();
    selectAll_ = new QPushButton(QStringLiteral("すべて選択"), this);
    selectAll_->setObjectName(QStringLiteral("selectAllButton"));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take the Enter key from the share button.
    selectAll_->setAutoDefault(false);
    selectNone_ = new QPushButton(QStringLiteral("選択解除"), this);
    selectNone_->setObjectName(QStringLiteral("selectNoneButton"));
    selectNone_->setAutoDefault(false);
    count_ = Style::makeLabel(QString(), Style::TextStyle::caption, this);
    count_->setWordWrap(false);
    count_->setObjectName(QStringLiteral("countLabel"));
    Style::setTint(count_, Style::Tint::secondary);
    selectionRow->addWidget(selectAll_);
    selectionRow->addWidget(selectNone_);
    selectionRow->addStretch(1);
    selectionRow->addWidget(count_);
    layout->addLayout(selectionRow);

    layout->addWidget(Style::makeLabel(QStringLiteral("発生した事象など（任意）"), Style::TextStyle::callout, this));
    description_ = new BoxedTextEditor(70, this);
    description_->setObjectName(QStringLiteral("descriptionEditor"));
    description_->setTabChangesFocus(true);
    layout->addWidget(description_);

    // Without an account the row becomes a warning, and refresh keeps the share button disabled.
    if (target_) {
        auto* label = Style::makeLabel(qt("提供先: " + target_->domain + " / " + target_->loginId), Style::TextStyle::caption, this);
        Style::setTint(label, Style::Tint::secondary);
        label->setObjectName(QStringLiteral("text"));
        recipient_ = new QWidget(this);
        auto* row = new QHBoxLayout(recipient_);
        row->setContentsMargins(0, 0, 0, 0);
        label->setParent(recipient_);
        row->addWidget(label);
        recipient_->setProperty("colorRole", QStringLiteral("secondary"));
    } else {
        recipient_ = symbolRow("recipient", "exclamationmark.triangle",
                               QStringLiteral("ログイン情報が無いため送信できません。ログインしてからやり直してください。"),
                               Style::Tint::orange, "orange", this);
    }
    // Replaces the name symbolRow gave, so the row is found under one name in both cases.
    recipient_->setObjectName(QStringLiteral("recipientLabel"));
    layout->addWidget(recipient_);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    // The bar counts in thousandths, because it takes whole numbers while progress arrives as a
    // fraction.
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    layout->addWidget(progressBar_);
    succeeded_ = symbolRow("succeededLabel", "checkmark.circle", QStringLiteral("送信しました。"), Style::Tint::green, "green", this);
    failed_ = symbolRow("failedLabel", "xmark.octagon", QString(), Style::Tint::red, "red", this);
    layout->addWidget(succeeded_);
    layout->addWidget(failed_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    dismiss_ = new QPushButton(this);
    dismiss_->setObjectName(QStringLiteral("dismissButton"));
    dismiss_->setAutoDefault(false);
    share_ = new QPushButton(QStringLiteral("共有"), this);
    share_->setObjectName(QStringLiteral("shareButton"));
    share_->setDefault(true);
    share_->setAutoDefault(true);
    buttons->addWidget(dismiss_);
    buttons->addWidget(share_);
    layout->addLayout(buttons);

    connect(selectAll_, &QPushButton::clicked, this, [this] { selectAll(); });
    connect(selectNone_, &QPushButton::clicked, this, [this] { selectNone(); });
    connect(dismiss_, &QPushButton::clicked, this, [this] { reject(); });
    connect(share_, &QPushButton::clicked, this, [this] { send(); });
    // The direction from table to selection_: the whole set is rebuilt from the selected rows. Row
    // numbers are indexes into files_, which is why both have to be filled in the same order.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        std::set<std::string> chosen;
        for (const QModelIndex& row : table_->selectionModel()->selectedRows()) {
            auto index = static_cast<std::size_t>(row.row());
            if (index < files_.size()) chosen.insert(files_[index].id());
        }
        selection_ = std::move(chosen);
        refresh();
    });
    refresh();
}

// Progress jobs and the send coroutine hold their own reference to the flag and skip the sheet
// once it is false.
LogShareSheet::~LogShareSheet() { *alive_ = false; }

void LogShareSheet::showEvent(QShowEvent* event) {
    if (!loaded_) {
        // Only the first showing loads the list; showing the same sheet again keeps its files and
        // choice.
        loaded_ = true;
        loadFiles();
        // The table taking the first focus would mark its first row as current, which reads as chosen
        // while nothing is: the sheet opens on "すべて選択" instead.
        if (selectAll_->isEnabled()) selectAll_->setFocus(Qt::OtherFocusReason);
    }
    QDialog::showEvent(event);
}

void LogShareSheet::loadFiles() {
    auto listed = DriveLog::files();
    // The list is reversed here, and the table rows, the files sent and their order all follow
    // files_.
    files_.assign(listed.rbegin(), listed.rend());
    // Changing the row count can drop selected rows, and the handler would then overwrite
    // selection_ before it is put back into the table.
    QSignalBlocker block(table_->selectionModel());
    table_->setRowCount(static_cast<int>(files_.size()));
    const QFont mono = Style::monospaced(Style::TextStyle::body);
    for (std::size_t i = 0; i < files_.size(); ++i) {
        auto* name = new QTableWidgetItem(qt(files_[i].id()));
        name->setFont(mono);
        table_->setItem(static_cast<int>(i), 0, name);
        table_->setItem(static_cast<int>(i), 1, new QTableWidgetItem(qt(Platform::ByteCount::fileStyle(files_[i].size))));
    }
    // The choice is restored by id, not by row, so it stays with its files when new ones move the
    // rows.
    showSelectionInTable();
    refresh();
}

void LogShareSheet::setSelection(std::set<std::string> names) {
    selection_ = std::move(names);
    showSelectionInTable();
    refresh();
}

void LogShareSheet::selectAll() {
    std::set<std::string> all;
    for (const auto& file : files_) all.insert(file.id());
    setSelection(std::move(all));
}

void LogShareSheet::selectNone() { setSelection({}); }

void LogShareSheet::showSelectionInTable() {
    // Without the blocker, clearSelection would call the handler with no rows selected, and
    // selection_ would be emptied before the loop below reads it.
    QSignalBlocker block(table_->selectionModel());
    table_->clearSelection();
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (selection_.contains(files_[i].id())) table_->selectRow(static_cast<int>(i));
}

// The callback holds the executor as a plain pointer, so it must not be called once that executor
// is gone; runSend keeps the controller in the coroutine for as long as the upload runs.
std::function<void(double)> LogShareSheet::reportProgress() {
    auto* executor = &controller_->executor();
    auto alive = alive_;
    LogShareSheet* sheet = this;
    return [executor, alive, sheet](double value) {
        // The flag and the sheet are only looked at on the main thread, in the posted job.
        executor->post([alive, sheet, value] {
            if (*alive) sheet->storeProgress(value);
        });
    };
}

void LogShareSheet::storeProgress(double value) {
    storedProgress_.emplace_back(value, QThread::currentThread() == thread());
    progress_ = value;
    // The cast cuts off the fraction: 0.375 gives 375, and 0.9996 gives 999, so the bar is full
    // only at 1.
    progressBar_->setValue(static_cast<int>(value * 1000));
}

// Checks only that there is something to send. That an account exists and that no send is running
// or already done rests on refresh having disabled the share button.
void LogShareSheet::send() {
    std::vector<DriveLog::File> chosen;
    // Going through files_ rather than selection_ keeps the newest-first order, since the set is
    // sorted by id. The entries are copies, so changing the choice during a send does not affect
    // it.
    for (const auto& file : files_)
        if (selection_.contains(file.id())) chosen.push_back(file);
    // selection_ can hold ids that files_ does not list, as setSelection stores whatever it is
    // given, so the matches are what counts here.
    if (chosen.empty()) return;
    isSending_ = true;
    progress_ = 0;
    progressBar_->setValue(0);
    // Clears an earlier failure, so its text is not shown beside the new progress bar.
    result_.reset();
    refresh();
    runSend(this, alive_, description_->toPlainText().toStdString(), std::move(chosen));
}

void LogShareSheet::runSend(LogShareSheet* sheet, std::shared_ptr<bool> alive, std::string description,
                            std::vector<DriveLog::File> chosen) {
    // The coroutine gets its own reference to the controller, so the upload does not depend on the
    // sheet staying alive.
    auto controller = sheet->controller_;
    auto progress = sheet->reportProgress();
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine's frame, while captures would belong to the temporary lambda, which is gone before
    // the upload ends.
    spawn(controller->executor(),
          [](std::shared_ptr<DriveController> controller, LogShareSheet* sheet, std::shared_ptr<bool> alive,
             std::string description, std::vector<DriveLog::File> chosen,
             std::function<void(double)> progress) -> Task<> {
              std::optional<Result> outcome;
              try {
                  co_await controller->shareLogs(std::move(description), std::move(chosen), std::move(progress));
                  outcome.emplace(Success{});
              } catch (...) {
                  // Whatever is thrown becomes a failure text, so finish is reached on this path
                  // too; otherwise isSending_ would stay true and the sheet could not be closed.
                  outcome.emplace(Failure{DriveApplication::failureText(std::current_exception())});
              }
              // Checked after the wait, because the sheet may have been destroyed during the
              // upload.
              if (*alive) sheet->finish(std::move(*outcome));
          }(controller, sheet, std::move(alive), std::move(description), std::move(chosen), std::move(progress)));
}

void LogShareSheet::finish(Result result) {
    result_ = std::move(result);
    // Has to be cleared before refresh, which hides the bar and enables the dismiss button by it.
    isSending_ = false;
    refresh();
}

// Escape and the dismiss button both end up here, so this one check covers them.
void LogShareSheet::reject() {
    if (isSending_) return;  // never closed while sending
    QDialog::reject();
}

void LogShareSheet::closeEvent(QCloseEvent* event) {
    if (isSending_) {
        // A close event counts as accepted unless it is ignored, so returning alone would let the
        // window close.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void LogShareSheet::refresh() {
    // No result, success and failure are three states: before the first outcome neither row is
    // shown.
    const bool succeeded = result_ && std::holds_alternative<Success>(*result_);
    selectAll_->setEnabled(!files_.empty());
    selectNone_->setEnabled(!selection_.empty());
    count_->setText(QStringLiteral("%1 / %2 件").arg(selection_.size()).arg(files_.size()));
    progressBar_->setVisible(isSending_);
    succeeded_->setVisible(succeeded);
    const bool failed = result_ && !succeeded;
    // The failure may be read only under this condition, since std::get throws when the result
    // holds a success.
    if (failed) Style::symbolLabelText(failed_)->setText(qt("送信できませんでした。" + std::get<Failure>(*result_).description));
    failed_->setVisible(failed);
    dismiss_->setText(succeeded ? QStringLiteral("閉じる") : QStringLiteral("キャンセル"));
    dismiss_->setEnabled(!isSending_);
    // After a success the button stays disabled, so one sheet does not send twice; after a failure
    // it is enabled again for another try.
    share_->setEnabled(!isSending_ && !selection_.empty() && target_.has_value() && !succeeded);
}
