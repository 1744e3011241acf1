#pragma once
// BoxedTextEditor: the multi-line text box of the sheets (the log share sheet's description, the
// sign-in step sheet's message): body text with 4 points of padding left and right and 6 above and
// below, exactly `height` high, on the text background in a rounded box (corner radius 6) with a
// 1-point separator-coloured border. Plain text only.
#include <QPlainTextEdit>

class BoxedTextEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit BoxedTextEditor(int height, QWidget* parent = nullptr);
    int boxHeight() const { return height_; }

private:
    int height_;
};
