/*
 * Sets up a plain-text box of fixed height whose border and padding come from a style sheet, and
 * in which Tab moves the focus on instead of typing a tab.
 */
#include "VelmoraDrive/Views/BoxedTextEditor.h"

#include "VelmoraDrive/Views/Style.h"

BoxedTextEditor::BoxedTextEditor(int height, QWidget* parent) : QPlainTextEdit(parent), height_(height) {
    setFont(Style::font(Style::TextStyle::body));
    setTabChangesFocus(true);
    setFixedHeight(height);
    // The scroll content sits 2 points below the box's top padding.
    document()->setDocumentMargin(2);
    setStyleSheet("BoxedTextEditor { background: palette(base); border: 1px solid palette(mid); border-radius: 6px;"
                  " padding: 6px 4px 6px 4px; }");
}
