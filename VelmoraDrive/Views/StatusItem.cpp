/*
 * Draws a small key icon in code and keeps it, together with a popup menu, in the system tray. The
 * two flags given to update() pick a form name, the name picks a drawing, and the tray's icon is
 * replaced only when that name differs from the last one kept. The menu is emptied and filled
 * again from the model on every update and on every change of model. All of it works on Qt GUI
 * objects, so it has to run on the GUI thread.
 */
#include "VelmoraDrive/Views/StatusItem.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstring>

namespace {

// A key seen from the side: a ring for the bow, a shaft, two teeth. `form` 0 is filled (signed in),
// 1 outlined (signed out), 2 filled with a slash across (session expired).
QPixmap drawKey(int size, int form) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The key is laid out on a 16-unit grid and scaled by `u`: at size 32, u is 2, so the bow's
    // centre (4.5, 8) lands on (9, 16).
    const double u = size / 16.0;
    QPen pen(Qt::black, 1.5 * u);
    painter.setPen(pen);
    painter.setBrush(form == 1 ? Qt::NoBrush : QBrush(Qt::black));
    QPainterPath bow;
    bow.addEllipse(QPointF(4.5 * u, 8 * u), 3.2 * u, 3.2 * u);
    // Under the odd-even rule the inner ellipse becomes the hole of the ring. The outlined form
    // has no brush, so one ellipse is already hollow there.
    if (form != 1) bow.addEllipse(QPointF(4.5 * u, 8 * u), 1.2 * u, 1.2 * u);
    bow.setFillRule(Qt::OddEvenFill);
    painter.drawPath(bow);
    painter.drawLine(QPointF(7.7 * u, 8 * u), QPointF(15 * u, 8 * u));
    painter.drawLine(QPointF(12 * u, 8 * u), QPointF(12 * u, 11 * u));
    painter.drawLine(QPointF(14.2 * u, 8 * u), QPointF(14.2 * u, 10.5 * u));
    if (form == 2) {
        painter.setPen(QPen(Qt::black, 2 * u));
        painter.drawLine(QPointF(2 * u, 14 * u), QPointF(14 * u, 2 * u));
    }
    return pixmap;
}

}  // namespace

const char* StatusItem::imageName(bool authExpired, bool hasSession) {
    if (authExpired) return authExpiredImage;
    if (!hasSession) return signedOutImage;
    return signedInImage;
}

QIcon StatusItem::menuBarImage(const std::string& name) {
    // Stays -1 for an unknown name, which then gets transparent pixmaps instead of a null icon.
    int form = -1;
    if (name == signedInImage) form = 0;
    else if (name == signedOutImage) form = 1;
    else if (name == authExpiredImage) form = 2;
    QIcon icon;
    for (int size : {16, 32}) {
        if (form >= 0) {
            icon.addPixmap(drawKey(size, form));
        } else {
            QPixmap empty(size, size);
            empty.fill(Qt::transparent);
            icon.addPixmap(empty);
        }
    }
    // As a mask only the coverage counts, so the black used in drawKey is not the colour on
    // screen.
    icon.setIsMask(true);
    return icon;
}

StatusItem::StatusItem(std::shared_ptr<MenuBarModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)), menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setObjectName(QStringLiteral("menuBarMenu"));
    tray_->setToolTip(QStringLiteral("Velmora Drive"));
    // The tray icon does not take ownership of the menu. `menu_` is declared before `tray_`, so
    // the tray icon is destroyed first and never points to a deleted menu.
    tray_->setContextMenu(menu_.get());
    // A plain click opens the menu too, as a menu-bar extra does.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    // Starts in the signed-out form. `image_` is still empty here, so this call always sets an
    // icon, and it builds the first menu.
    update(false, false);
}

// Defined here because the header only forward-declares the menu and tray classes, and unique_ptr
// needs the complete types to delete them.
StatusItem::~StatusItem() = default;

bool StatusItem::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void StatusItem::show() { tray_->show(); }

void StatusItem::setModel(std::shared_ptr<MenuBarModel> model) {
    model_ = std::move(model);
    rebuildMenu();
}

void StatusItem::update(bool authExpired, bool hasSession) {
    std::string name = imageName(authExpired, hasSession);
    // The menu is rebuilt even when the form stays the same, since its entries can change on their
    // own.
    if (name != image_) {
        image_ = name;
        tray_->setIcon(menuBarImage(name));
    }
    rebuildMenu();
}

void StatusItem::rebuildMenu() {
    // Clearing deletes the actions the menu owns along with their connections, so rebuilds do not
    // pile up handlers. It comes before the null check, so a null model leaves an empty menu.
    menu_->clear();
    if (!model_) return;
    for (const auto& entry : model_->entries()) {
        switch (entry.kind) {
        case MenuBarEntry::Kind::separator:
            menu_->addSeparator();
            break;
        case MenuBarEntry::Kind::line: {
            QAction* action = menu_->addAction(QString::fromStdString(entry.title));
            action->setEnabled(false);
            break;
        }
        case MenuBarEntry::Kind::item: {
            QAction* action = menu_->addAction(QString::fromStdString(entry.title));
            action->setEnabled(entry.enabled);
            // The handler holds its own copy of the action, independent of `entry` once the loop
            // moves on. An entry without an action is still shown but does nothing.
            if (entry.action) connect(action, &QAction::triggered, this, [run = entry.action] { run(); });
            break;
        }
        }
    }
}
