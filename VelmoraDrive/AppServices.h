#pragma once
// What the application shell calls of features that live elsewhere: the main-menu tidier, the
// diagnostics subscriber, the crash-report submission, the update check, the log actions and the
// uninstall. Each is a virtual with a do-nothing default, so the shell runs before they land and a
// feature plugs in by overriding its member (DriveApp takes one AppServices).
#include "Platform/Async/Task.h"

class DriveController;

class AppServices {
public:
    virtual ~AppServices() = default;

    // Launch step: keeps the menu bar minimal from now on.
    virtual void installMainMenuTidier() {}
    // Launch step: starts keeping the crash and hang diagnostics of this run.
    virtual void installDiagnosticsSubscriber() {}
    // Launch task: sends the crash report queued by an earlier launch.
    virtual Platform::Async::Task<> submitPendingCrashReport(DriveController& controller) {
        (void)controller;
        co_return;
    }
    // Launch task (false) and "更新を確認…" (true).
    virtual Platform::Async::Task<> checkForUpdates(DriveController& controller, bool userInitiated) {
        (void)controller;
        (void)userInitiated;
        co_return;
    }
    // "ログを書き出す…" and "ログをファイルマネージャで表示".
    virtual void exportLogs(DriveController& controller) { (void)controller; }
    virtual void showLogsInFinder(DriveController& controller) { (void)controller; }
    // "Velmora Drive をアンインストール…": asks for confirmation, then uninstalls.
    virtual void requestUninstall(DriveController& controller) { (void)controller; }
};
