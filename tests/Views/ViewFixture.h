#pragma once
// A view over the real controller on the Qt loop of the test's manual clock, with the emulator, the
// in-process host, a scripted window and application, and the view environment. State is set on
// the controller's published fields; settle() lets the one queued changed() reach the views.
#include "Platform/Desktop/Application.h"
#include "VelmoraDrive/Views/ViewEnvironment.h"
#include "VelmoraDrive/Views/Style.h"
#include "tests/Controller/ControllerFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

namespace ViewsTest {

using namespace ControllerTest;
using Section = DriveController::Section;
using SyncItem = DriveController::SyncItem;

class RecordingDelegate final : public Platform::ApplicationDelegate {
public:
    Platform::TerminateReply applicationShouldTerminate() override {
        ++shouldTerminate;
        return Platform::TerminateReply::terminateCancel;
    }
    int shouldTerminate = 0;
};

class ViewFixture : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        application.setDelegate(&delegate);
    }
    void TearDown() override {
        widgets.clear();
        environment.reset();
        application.setDelegate(nullptr);
        ControllerFixture::TearDown();
    }

    // The controller (signed in when asked, with its domain registered) and the environment.
    void make(bool signedIn) {
        if (signedIn) {
            signIn();
            registerDomain();
        }
        auto parts = DriveController::Parts::ofProcess(*loop);
        parts.fileProviderManager = host;
        parts.notificationCenter = notificationCenter;
        parts.localFiles = std::make_shared<HostLocalFiles>(host, domain());
        parts.workspace = workspace;
        parts.mainWindow = window;
        controller = DriveController::make(parts);
        // The views are shown canned states: the signed-out health check would overwrite isOnline.
        if (!signedIn) {
            controller->stopHealthTask();
            // A check in flight still lands once.
            runUntil([&] { return loop->inFlight() == 0; }, 1s);
        }
        environment = std::make_unique<Views::ViewEnvironment>(controller, &application);
        // The controller's start-up reads (the stored notifications, the domain's registration) land
        // before a test sets its canned state, which they would otherwise overwrite.
        settle();
        EXPECT_TRUE(waitUntil([&] { return loop->inFlight() == 0 && loop->awaitedAnswers() == 0; }));
        settle();
    }

    // Lets the queued work of this turn run: the controller's posted jobs and the views' changed().
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    // Lets `duration` pass on the manual clock, running whatever falls due.
    void advance(Duration duration) {
        bool done = false;
        spawn(*loop, [&done, duration]() -> Task<> {
            co_await sleepFor(duration);
            done = true;
        });
        ASSERT_TRUE(runUntil([&] { return done; }, duration + 1s));
    }

    template <typename W>
    W* keep(W* widget) {
        widgets.emplace_back(widget);
        widget->resize(860, 560);
        return widget;
    }

    template <typename T = QWidget>
    static T* child(QObject* root, const char* name) {
        T* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    static std::string text(QObject* root, const char* name) {
        auto* label = child<QLabel>(root, name);
        return label ? label->text().toStdString() : std::string();
    }
    static bool shown(QWidget* root, const char* name) {
        auto* widget = child(root, name);
        return widget && widget->isVisibleTo(root);
    }
    static std::string color(QObject* root, const char* name) {
        auto* widget = child<QObject>(root, name);
        return widget ? widget->property(Style::tintProperty).toString().toStdString() : std::string();
    }
    static void click(QWidget* root, const char* name) {
        auto* button = child<QAbstractButton>(root, name);
        ASSERT_TRUE(button);
        button->click();
    }

    DriveSharedState::Session session(std::string domain = "acme", std::string loginId = "taro") {
        return DriveSharedState::Session{std::move(domain), std::move(loginId), "a", "r", 7, std::nullopt, std::nullopt};
    }

    static SyncItem uploading(std::string id, std::int64_t sent, std::int64_t total, std::optional<std::string> kind = "create") {
        SyncItem item{id, id + ".txt", "書類", false, std::move(kind), SyncItem::Uploading{sent, total}};
        return item;
    }
    static SyncItem waiting(std::string id) { return SyncItem{id, id + ".txt", std::nullopt, false, std::nullopt, SyncItem::Waiting{}}; }
    static SyncItem failed(std::string id, std::string reason = "容量不足") {
        return SyncItem{id, id, std::nullopt, true, std::nullopt, SyncItem::Failed{std::move(reason)}};
    }
    static SyncItem done(std::string id) { return SyncItem{id, id + ".txt", std::nullopt, false, std::nullopt, SyncItem::Done{}}; }

    std::shared_ptr<Platform::ScriptedMainWindow> window = std::make_shared<Platform::ScriptedMainWindow>();
    Platform::ScriptedApplication application;
    RecordingDelegate delegate;
    std::unique_ptr<Views::ViewEnvironment> environment;
    std::vector<std::unique_ptr<QWidget>> widgets;
};

}  // namespace ViewsTest
