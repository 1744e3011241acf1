#pragma once
// The two log actions of the Help menu: saving every log as one zip archive where the user chooses,
// and showing the logs in the file manager (also the log page's button). Both run on the main
// thread.
#include "Platform/Async/Task.h"
#include "Platform/Clock.h"
#include "Platform/Desktop/AlertPresenter.h"
#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/MainWindow.h"
#include "Platform/Desktop/Workspace.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class LogMenuActions {
public:
    struct Parts {
        Platform::Async::MainExecutor* executor = nullptr;
        std::shared_ptr<Platform::Clock> clock;
        std::shared_ptr<Platform::AlertPresenter> alerts;
        std::shared_ptr<Platform::Workspace> workspace;
        // Optional: brought forward before the save panel shows.
        std::shared_ptr<Platform::Application> application;
        std::shared_ptr<Platform::MainWindow> mainWindow;
    };
    explicit LogMenuActions(Parts parts) : parts_(std::move(parts)) {}

    // "ログを書き出す…": asks where to save (a question before replacing a file), writes the archive
    // of every log file there (mode 0600: it names the account and, with verbose logging, the user's
    // files) and shows it in the file manager; a failure is logged and shown in an alert, and leaves
    // no file behind.
    Platform::Async::Task<> exportLogs();
    // "ログを Finder で表示": the newest log file shown selected, else the log folder (made when
    // missing) opened.
    void showLogsInFinder();

    // Writes `bytes` to `destination` through a temporary file beside it (0600, flushed to disk, then
    // renamed over it), so the destination is either the whole archive or what it was before.
    // Throws std::system_error.
    static void writeAtomically(const std::filesystem::path& destination, std::string_view bytes);

private:
    Parts parts_;
};
