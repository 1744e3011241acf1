/*
 * Turns the views' abstract styles, tints and symbol names into concrete Qt fonts, colours and
 * icons, and applies them to labels and buttons. Sizes start from the application's font and pass
 * through one scale table, which the bold, monospaced and widget-setting variants all reuse. Icons
 * go through a single symbol table that pairs a theme name with a standard icon. The builders
 * combine these pieces, and what they read from the application's font, palette and style is read
 * at the time of the call, so the application object has to exist first.
 */
#include "VelmoraDrive/Views/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <map>

namespace Style {

namespace {

// `themeName` is tried first; `fallback` is handed to Qt for when the icon theme lacks it.
struct SymbolEntry {
    const char* themeName;
    QStyle::StandardPixmap fallback;
};

const std::map<QString, SymbolEntry>& symbols() {
    // Built on first use and shared by symbol() and iconThemeName(), so both agree on which names
    // are known.
    static const std::map<QString, SymbolEntry> table{
        {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"wifi.exclamationmark", {"network-wireless-offline", QStyle::SP_MessageBoxWarning}},
        {"checkmark.circle", {"emblem-ok", QStyle::SP_DialogApplyButton}},
        {"xmark.octagon", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        {"person.crop.circle", {"avatar-default", QStyle::SP_DirHomeIcon}},
        {"arrow.triangle.2.circlepath", {"view-refresh", QStyle::SP_BrowserReload}},
        {"bell", {"preferences-system-notifications", QStyle::SP_MessageBoxInformation}},
        {"gearshape", {"preferences-system", QStyle::SP_FileDialogDetailedView}},
        {"doc.text", {"text-x-generic", QStyle::SP_FileDialogContentsView}},
        {"folder", {"folder", QStyle::SP_DirIcon}},
        {"doc", {"text-x-generic", QStyle::SP_FileIcon}},
        {"checkmark.circle.fill", {"emblem-ok", QStyle::SP_DialogApplyButton}},
        {"exclamationmark.triangle.fill", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
    };
    return table;
}

// Sizes of the text styles against a 13-point body, as the views were drawn.
double scale(TextStyle style) {
    // With a 10-point application font, title2 comes to about 13.1 points and caption to about
    // 7.7.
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

}  // namespace

QFont font(TextStyle style) {
    QFont result = QApplication::font();
    // A font sized in pixels reports a point size of -1, so 10 points stands in for it. The floor
    // of 7 keeps small styles legible: a 9-point base would give a caption of about 6.9, which is
    // raised to 7.
    const double base = result.pointSizeF() > 0 ? result.pointSizeF() : 10.0;
    result.setPointSizeF(std::max(7.0, base * scale(style)));
    if (style == TextStyle::headline) result.setBold(true);
    return result;
}

QFont font(TextStyle style, bool bold) {
    QFont result = font(style);
    // `bold` only adds weight: passing false leaves a headline bold. setTextStyle follows the same
    // rule.
    if (bold) result.setBold(true);
    return result;
}

QFont monospaced(TextStyle style) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the size is taken from the style, so a monospaced headline does not become bold.
    result.setPointSizeF(font(style).pointSizeF());
    return result;
}

void setTextStyle(QWidget* widget, TextStyle style, bool bold) {
    QFont f = font(style);
    if (bold) f.setBold(true);
    widget->setFont(f);
}

QColor color(Tint tint) {
    switch (tint) {
        case Tint::blue: return QColor(0x0a, 0x64, 0xd2);
        case Tint::red: return QColor(0xd7, 0x26, 0x1e);
        case Tint::orange: return QColor(0xd9, 0x6c, 0x00);
        case Tint::green: return QColor(0x24, 0x8a, 0x3d);
        // Taken from the palette so that it follows the application's colour scheme; the other
        // tints are fixed values.
        case Tint::secondary: return QApplication::palette().color(QPalette::PlaceholderText);
        case Tint::gray: return QColor(0x8e, 0x8e, 0x93);
        case Tint::yellow: return QColor(0xe6, 0xb4, 0x00);
    }
    return QApplication::palette().color(QPalette::WindowText);
}

void setTint(QWidget* widget, Tint tint) {
    // Starts from the widget's own palette, so roles not set below keep their colours. Three text
    // roles are set because labels and buttons draw their text with different ones.
    QPalette palette = widget->palette();
    const QColor c = color(tint);
    // Only the enabled states: a disabled control keeps the style's disabled colour, so a tinted
    // button that cannot be pressed does not look as if it could.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, c);
        palette.setColor(group, QPalette::Text, c);
        palette.setColor(group, QPalette::ButtonText, c);
    }
    widget->setPalette(palette);
    widget->setProperty(tintProperty, tintName(tint));
}

QString tintName(Tint tint) {
    switch (tint) {
        case Tint::blue: return QStringLiteral("blue");
        case Tint::red: return QStringLiteral("red");
        case Tint::orange: return QStringLiteral("orange");
        case Tint::green: return QStringLiteral("green");
        case Tint::secondary: return QStringLiteral("secondary");
        case Tint::gray: return QStringLiteral("gray");
        case Tint::yellow: return QStringLiteral("yellow");
    }
    return {};
}

QPixmap circle(Tint tint, int size) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is allocated in physical pixels, then given the ratio before painting, so the
    // ellipse is drawn in logical units. For size 8 at ratio 2 that is a 16 × 16 pixmap with an
    // 8-unit circle, sharp on a dense screen.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(tint));
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

QString iconThemeName(const QString& name) {
    auto found = symbols().find(name);
    return found == symbols().end() ? QString() : QString::fromLatin1(found->second.themeName);
}

QIcon symbol(const QString& name) {
    auto found = symbols().find(name);
    const QStyle::StandardPixmap fallback =
        found == symbols().end() ? QStyle::SP_MessageBoxInformation : found->second.fallback;
    QIcon standard = QApplication::style()->standardIcon(fallback);
    // An unknown name skips the theme look-up, as there is no theme name to ask for.
    if (found == symbols().end()) return standard;
    return QIcon::fromTheme(QString::fromLatin1(found->second.themeName), standard);
}

QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Qt's default format guesses whether a text is rich text; fixing it here covers every later
    // setText on the label too.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = plainLabel(parent);
    label->setText(text);
    return label;
}

QString wrappableAnywhere(const QString& text) {
    // Runs up to this length wrap as a whole, as words do.
    constexpr qsizetype longestWhole = 16;
    // Cuts the text at the places where a line may already break, then treats each run by its
    // length. "abc " followed by a 20-letter name gives runs of 4 and 20: the first is copied, the
    // second gains 19 zero-width spaces, so 24 units become 43. The result no longer equals the
    // input then, so keep the original for look-ups and comparisons.
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = lines.toNextBoundary();
        // The finder returns -1 when no boundary is left; taking the rest of the text as the last
        // run lets the loop finish.
        if (end < 0 || end > text.size()) end = text.size();
        QStringView run = QStringView(text).mid(start, end - start);
        // Lengths are UTF-16 units and include a trailing space: a run of 16 is copied whole, one
        // of 17 is split.
        if (run.size() <= longestWhole) {
            out += run;
        } else {
            // After each whole character, never between the halves of a surrogate pair.
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, run.toString());
            qsizetype from = 0;
            for (qsizetype to = characters.toNextBoundary(); to > 0; to = characters.toNextBoundary()) {
                out += run.mid(from, to - from);
                // The last character gets none, because the line can already break where the run
                // ends.
                if (to < run.size()) out += QChar(0x200B);
                from = to;
            }
        }
        start = end;
    }
    return out;
}

QLabel* makeLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = plainLabel(parent);
    // Wrapping uses the breaks the text offers; pass a long name or path through
    // wrappableAnywhere() first.
    label->setWordWrap(true);
    label->setText(text);
    setTextStyle(label, style);
    return label;
}

QWidget* makeSymbolLabel(const QString& symbolName, const QString& text, Tint tint, TextStyle style, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = plainLabel(row);
    icon->setObjectName("symbol");
    icon->setPixmap(symbol(symbolName).pixmap(symbolSize(), symbolSize()));
    // Top alignment keeps the symbol beside the first line when the text wraps over several.
    icon->setAlignment(Qt::AlignTop);
    auto* label = makeLabel(text, style, row);
    // symbolLabelText() finds the label by this name, so the two have to change together.
    label->setObjectName("text");
    setTint(label, tint);
    layout->addWidget(icon, 0, Qt::AlignTop);
    // The stretch gives the text all the spare width, leaving the symbol at its own size.
    layout->addWidget(label, 1);
    return row;
}

// Gives null for a null row and for a widget with no label of that name, so callers need to check.
QLabel* symbolLabelText(QWidget* row) { return row ? row->findChild<QLabel*>("text") : nullptr; }

void makeProminent(QPushButton* button) {
    // Only the look is that of a default button: with both flags off, a dialog does not choose it
    // as the one Return presses.
    button->setDefault(false);
    button->setAutoDefault(false);
    QFont f = button->font();
    f.setBold(true);
    button->setFont(f);
    // Accented while it can be pressed; a disabled one keeps the style's disabled look.
    QPalette palette = button->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        // Highlight and its text colour are taken as a pair from the same group, so the text keeps
        // the contrast the palette intends.
        palette.setColor(group, QPalette::Button, QApplication::palette().color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, QApplication::palette().color(group, QPalette::HighlightedText));
    }
    button->setPalette(palette);
    button->setProperty(prominentProperty, true);
}

void makeLink(QPushButton* button) {
    // Return in a sheet's field never presses a link.
    button->setAutoDefault(false);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    setTint(button, Tint::blue);
    // This replaces any style sheet the button had. It sets no colour, leaving that to the tint.
    button->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
}

void padSides(QPushButton* button) {
    // Measures the current text, font and icon once, so call it after those are set, including
    // after makeProminent(), whose bold font is wider, and again if the text changes. A text 100
    // wide with a 16-wide icon gives 120, plus 12 on each side makes 144; a larger size hint wins.
    int content = button->fontMetrics().horizontalAdvance(button->text());
    if (!button->icon().isNull()) content += button->iconSize().width() + 4;
    button->setMinimumWidth(std::max(button->sizeHint().width(), content + 2 * sidePadding));
}

int symbolSize() { return 16; }

}  // namespace Style
