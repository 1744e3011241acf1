#pragma once
// The text styles, colours and symbols the status views name, in one place. A control's colour is
// also kept as the property "velmoraColor" (its name below), so tests read it without pixels.
// Symbols are icon-theme names with one of the style's standard icons where the theme has none,
// so an offscreen grab still shows them.
#include <QColor>
#include <QIcon>
#include <QString>
#include <string_view>

class QWidget;

namespace Views::ViewStyle {

enum class TextStyle { title2, headline, body, callout, caption, caption2 };
enum class Color { primary, secondary, green, orange, gray, red, yellow };

inline constexpr const char* colorProperty = "velmoraColor";

// Sets the widget's font to the style (bold and monospaced on request).
void setTextStyle(QWidget* widget, TextStyle style, bool bold = false);
QFont textFont(TextStyle style, bool bold = false);

QString colorName(Color color);
QColor color(Color color);
// Sets the widget's text colour and its "velmoraColor" property.
void setColor(QWidget* widget, Color color);

// "folder", "doc", "bell", "exclamationmark.triangle.fill"…: the desktop's icon for the symbol.
QIcon symbol(std::string_view name);
// A filled circle of the colour, `size` pixels across.
QPixmap circle(Color color, int size);

}  // namespace Views::ViewStyle
