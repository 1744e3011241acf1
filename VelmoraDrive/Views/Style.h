#pragma once
// The look the application's views share: the text styles (title 2, headline, body, callout,
// caption, caption 2, monospaced), the colours of information, warning and error texts, and the
// symbols the views name. Symbols are looked up in the desktop's icon theme by their freedesktop
// names, with the Qt style's standard icons where the theme has none, so a bare desktop still
// shows something. Views extend this file rather than setting their own fonts or colours.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace Style {

// MARK: Text styles, relative to the application's font.
enum class TextStyle { title2, headline, body, callout, caption, caption2 };
QFont font(TextStyle style);
// The style in bold (the bold row titles and state labels), or as it is.
QFont font(TextStyle style, bool bold);
// The body style in the fixed-pitch family, for file names and log lines.
QFont monospaced(TextStyle style = TextStyle::body);
// Sets the widget's font to the style (bold for a title when `bold`).
void setTextStyle(QWidget* widget, TextStyle style, bool bold = false);

// MARK: Colours
enum class Tint { blue, red, orange, green, secondary, gray, yellow };
QColor color(Tint tint);
// Draws the widget's text (its window text and text roles) in the tint, and keeps the tint's name
// in the property tintProperty, so tests read a control's colour without pixels.
void setTint(QWidget* widget, Tint tint);
inline constexpr const char* tintProperty = "velmoraTint";
// "blue", "red", "orange", "green", "secondary", "gray", "yellow".
QString tintName(Tint tint);
// A filled circle in the tint, `size` device-independent pixels across (the status dots).
QPixmap circle(Tint tint, int size);

// MARK: Symbols, by the names the views use ("info.circle", "exclamationmark.triangle",
// "wifi.exclamationmark", "checkmark.circle", "xmark.octagon", the sidebar's "person.crop.circle",
// "arrow.triangle.2.circlepath", "bell", "gearshape", "doc.text", and "folder", "doc",
// "checkmark.circle.fill", "exclamationmark.triangle.fill"). An unknown name gives the style's
// information icon.
QIcon symbol(const QString& name);
// The freedesktop icon name a symbol maps to (empty for an unknown name).
QString iconThemeName(const QString& name);

// MARK: Building blocks

// A label that shows its text as it stands, never as markup: names and messages come from the
// service, the store and other users, and "<b>" or "&lt;" in them is part of the text. Every label
// of the views is made here or by makeLabel.
QLabel* plainLabel(QWidget* parent = nullptr);
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// The text with a zero-width space after each character of every run longer than a few characters
// that offers no place to wrap (a long file name, a path): a wrapping label then breaks it at the
// line's end instead of running past the edge. What the text reads is unchanged.
QString wrappableAnywhere(const QString& text);
// A plain-text label, wrapping.
QLabel* makeLabel(const QString& text, TextStyle style = TextStyle::body, QWidget* parent = nullptr);
// A row of a symbol and a wrapping plain-text label, both in the tint. The label is the widget's
// child named "text".
QWidget* makeSymbolLabel(const QString& symbolName, const QString& text, Tint tint, TextStyle style = TextStyle::body,
                         QWidget* parent = nullptr);
// The label of a row made by makeSymbolLabel.
QLabel* symbolLabelText(QWidget* row);
// A button in the bordered prominent style: the dialog's default look, accented. Marked with the
// property prominentProperty (true), so tests read the style without pixels.
void makeProminent(QPushButton* button);
inline constexpr const char* prominentProperty = "velmoraProminent";
// A button that reads as a link.
void makeLink(QPushButton* button);
// Room on both sides of a button's text (sidePadding each): the style's own margin leaves a long
// text all but touching the frame.
void padSides(QPushButton* button);
inline constexpr int sidePadding = 12;
// Standard metrics of the views, in device-independent pixels (the Parts' points).
int symbolSize();

}  // namespace Style
