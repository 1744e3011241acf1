#pragma once
// The action panel: a small window that shows the controller's state. A spinner and the title in
// one row, the message below (wrapping at 380), and OK, hidden while the work runs. Once finished,
// OK or Return closes it; while working, Return and the window's close button do nothing.
#include <QWidget>

#include <memory>

class DriveActionViewController;
class QLabel;
class QPushButton;
class QTimer;

// A small turning wheel.
class ActivitySpinner final : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(QWidget* parent = nullptr);
    void start();
    void stop();
    bool isAnimating() const;
    QSize sizeHint() const override { return QSize(16, 16); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* timer_;
    int step_ = 0;
};

class DriveActionPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 420;
    static constexpr int messageLineWidth = 380;

    // Shows the controller's state and is told of every change from now on.
    explicit DriveActionPanel(std::shared_ptr<DriveActionViewController> controller, QWidget* parent = nullptr);
    ~DriveActionPanel() override;

    // Copies the state into the controls.
    void refresh();

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* messageLabel() const { return messageLabel_; }
    ActivitySpinner* spinner() const { return spinner_; }
    QPushButton* okButton() const { return okButton_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<DriveActionViewController> controller_;
    QLabel* titleLabel_;
    QLabel* messageLabel_;
    ActivitySpinner* spinner_;
    QPushButton* okButton_;
};
