/*
 * Turns the abstract text styles, colours and symbol names into Qt fonts, colours, icons and
 * pixmaps. Fonts scale from the application's font, and the primary and secondary colours come
 * from its palette, so both follow the desktop at the moment of the call. Results are computed
 * anew on each call and nothing is cached; a widget keeps what it was given until it is set again.
 */
#include "VelmoraDrive/Views/ViewStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QWidget>
#include <array>

namespace Views::ViewStyle {

namespace {
// Sizes relative to the desktop's body font, as the text styles relate to the body text.
double scale(TextStyle style) {
    // The ratios take a body of 13 points as their base: there title2 is 17 points and caption 10,
    // while a 10 point body font gives title2 about 13.1 and caption about 7.7.
    switch (style) {
    case TextStyle::title2: return 17.0 / 13.0;
    case TextStyle::headline: return 1.0;
    case TextStyle::body: return 1.0;
    case TextStyle::callout: return 12.0 / 13.0;
    case TextStyle::caption: return 10.0 / 13.0;
    case TextStyle::caption2: return 10.0 / 13.0;
    }
    return 1.0;
}

struct Symbol {
    std::string_view name;
    const char* themeName;
    QStyle::StandardPixmap fallback;
};
constexpr std::array<Symbol, 10> symbols{{
    {"person.crop.circle", "avatar-default", QStyle::SP_DirHomeIcon},
    {"arrow.triangle.2.circlepath", "view-refresh", QStyle::SP_BrowserReload},
    {"bell", "preferences-system-notifications", QStyle::SP_MessageBoxInformation},
    {"gearshape", "preferences-system", QStyle::SP_FileDialogDetailedView},
    {"doc.text", "text-x-generic", QStyle::SP_FileDialogContentsView},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"doc", "text-x-generic", QStyle::SP_FileIcon},
    {"checkmark.circle.fill", "emblem-ok", QStyle::SP_DialogApplyButton},
    {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
    {"info.circle", "dialog-information", QStyle::SP_MessageBoxInformation},
}};
}  // namespace

QFont textFont(TextStyle style, bool bold) {
    QFont f = QApplication::font();
    // Qt reports -1 as the point size of a font sized in pixels; scaling that would give an
    // invalid size, so 10 points stands in.
    double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    f.setPointSizeF(base * scale(style));
    // Headline has the body's size, so weight is all that sets it apart, and it is bold even when
    // the caller passes false.
    if (bold || style == TextStyle::headline) f.setBold(true);
    return f;
}

void setTextStyle(QWidget* widget, TextStyle style, bool bold) { widget->setFont(textFont(style, bold)); }

QString colorName(Color color) {
    switch (color) {
    case Color::primary: return QStringLiteral("primary");
    case Color::secondary: return QStringLiteral("secondary");
    case Color::green: return QStringLiteral("green");
    case Color::orange: return QStringLiteral("orange");
    case Color::gray: return QStringLiteral("gray");
    case Color::red: return QStringLiteral("red");
    case Color::yellow: return QStringLiteral("yellow");
    }
    return {};
}

QColor color(Color color) {
    switch (color) {
    case Color::primary: return QApplication::palette().color(QPalette::WindowText);
    case Color::secondary: {
        QColor text = QApplication::palette().color(QPalette::WindowText);
        text.setAlphaF(0.55);
        return text;
    }
    case Color::green: return QColor(0x28, 0xa7, 0x45);
    case Color::orange: return QColor(0xff, 0x95, 0x00);
    case Color::gray: return QColor(0x8e, 0x8e, 0x93);
    case Color::red: return QColor(0xe0, 0x30, 0x28);
    case Color::yellow: return QColor(0xf5, 0xc2, 0x00);
    }
    return {};
}

void setColor(QWidget* widget, Color c) {
    // Works on a copy of the widget's palette and replaces three roles, because labels draw with
    // WindowText, buttons with ButtonText and text fields with Text. The other roles keep their
    // values.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color(c));
    palette.setColor(QPalette::ButtonText, color(c));
    palette.setColor(QPalette::Text, color(c));
    widget->setPalette(palette);
    widget->setProperty(colorProperty, colorName(c));
}

// The first entry with an equal name wins, and a name that is not in the table gives a null icon.
QIcon symbol(std::string_view name) {
    for (const auto& s : symbols) {
        if (s.name != name) continue;
        QIcon themed = QIcon::fromTheme(QString::fromLatin1(s.themeName));
        if (!themed.isNull()) return themed;
        return QApplication::style()->standardIcon(s.fallback);
    }
    return {};
}

QPixmap circle(Color c, int size) {
    // The pixmap is allocated in device pixels but painted in logical ones: size 8 at ratio 2
    // makes 16 × 16 pixels, and the ellipse is still drawn in 0 to 8. The ratio has to be set
    // before the painter opens for that mapping to hold.
    qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined, so without this the corners around the circle could
    // show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(c));
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

}  // namespace Views::ViewStyle
