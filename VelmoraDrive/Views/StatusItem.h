#pragma once
// The tray icon: a monochrome key drawn as a mask, so the panel tints it like its own symbols, in one
// of three forms (signed in, signed out, session expired). A click opens its menu, which is rebuilt
// from a MenuBarModel every time the controller changes. Where the desktop has no tray the window
// is the way in, and the log says so.
#include "VelmoraDrive/Views/MenuBarModel.h"

#include <QObject>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;
class QIcon;

class StatusItem final : public QObject {
    Q_OBJECT
public:
    // The names of the three forms, as the controller's state picks them.
    static constexpr const char* signedInImage = "MenuBarKey";
    static constexpr const char* signedOutImage = "MenuBarKeySignedOut";
    static constexpr const char* authExpiredImage = "MenuBarKeyAuthExpired";
    // "MenuBarKeyAuthExpired" while authExpired (even without a session), else "MenuBarKeySignedOut"
    // without a session, else "MenuBarKey".
    static const char* imageName(bool authExpired, bool hasSession);
    // The 16 × 16 icon of that name (also drawn at 32 × 32), marked as a mask; an unknown name gives
    // an empty icon of that size.
    static QIcon menuBarImage(const std::string& name);

    explicit StatusItem(std::shared_ptr<MenuBarModel> model, QObject* parent = nullptr);
    ~StatusItem() override;

    // Replaces the menu's model (the menu-bar menu view takes the interim one's place).
    void setModel(std::shared_ptr<MenuBarModel> model);
    // Re-reads the model and the controller's state: the icon form and the menu.
    void update(bool authExpired, bool hasSession);

    const std::string& currentImage() const { return image_; }
    QMenu* menu() const { return menu_.get(); }
    // Whether the desktop shows tray icons.
    static bool isTrayAvailable();
    // Shows the icon (when the desktop has a tray).
    void show();

private:
    void rebuildMenu();

    std::shared_ptr<MenuBarModel> model_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::string image_;
};
