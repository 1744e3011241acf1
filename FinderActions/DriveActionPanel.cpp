/*
 * Draws the action's progress and result and passes the user's closing back to the controller. The
 * panel keeps no state of its own: the controller calls refresh() through the callback set in the
 * constructor, and refresh() reads everything again. Closing goes the other way, through OK,
 * Return or the window's button to closeAction(), and each path first asks whether the work is
 * finished. The callback holds a bare pointer to the panel, so it has to be removed before the
 * panel is gone.
 */
#include "FinderActions/DriveActionPanel.h"

#include "FinderActions/DriveActionViewController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

ActivitySpinner::ActivitySpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(sizeHint());
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Runs from 0 to 11 and wraps; twelve steps of 80 ms make one turn in 960 ms.
        step_ = (step_ + 1) % 12;
        update();
    });
}

void ActivitySpinner::start() { timer_->start(); }
void ActivitySpinner::stop() { timer_->stop(); }
bool ActivitySpinner::isAnimating() const { return timer_->isActive(); }

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < 12; ++i) {
        // The spoke at step_ is faintest and the one before it is solid. With step_ 3, spoke 3
        // gives 0 and alpha 0.15, while spoke 2 gives (2 + 12 - 3) % 12 = 11 and alpha 1.0. Adding
        // 12 keeps the remainder from going negative.
        color.setAlphaF(0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0);
        painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.rotate(30);
    }
}

DriveActionPanel::DriveActionPanel(std::shared_ptr<DriveActionViewController> controller, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      titleLabel_(new QLabel(this)),
      messageLabel_(new QLabel(this)),
      spinner_(new ActivitySpinner(this)),
      okButton_(new QPushButton(QStringLiteral("OK"), this)) {
    setWindowTitle(QStringLiteral("Velmora Drive"));
    QFont titleFont = titleLabel_->font();
    titleFont.setBold(true);
    titleFont.setPointSize(14);
    titleLabel_->setFont(titleFont);
    QFont messageFont = messageLabel_->font();
    messageFont.setPointSize(12);
    messageLabel_->setFont(messageFont);
    messageLabel_->setWordWrap(true);
    messageLabel_->setFixedWidth(messageLineWidth);
    // File names and service messages end up in this text; Qt's automatic format could take parts
    // of them for markup.
    messageLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    spinner_->start();
    okButton_->setDefault(true);
    okButton_->hide();
    connect(okButton_, &QPushButton::clicked, this, [this] {
        if (controller_->finished()) controller_->closeAction();
    });

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(spinner_);
    header->addWidget(titleLabel_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(okButton_);
    auto* main = new QVBoxLayout(this);
    // Margins of 20 on both sides leave 420 - 40 = 380, the fixed width of the message.
    main->setContentsMargins(20, 20, 20, 20);
    main->setSpacing(12);
    main->addLayout(header);
    main->addWidget(messageLabel_);
    main->addLayout(buttons);
    // The width stays; the height follows the message.
    main->setSizeConstraint(QLayout::SetFixedSize);
    setFixedWidth(panelWidth);

    // Has to come after the controls and layouts exist, because viewLoaded() calls refresh() at
    // once through this callback.
    controller_->setView([this] { refresh(); });
    controller_->viewLoaded();
}

// The controller's tasks can keep it alive longer than the panel, and a later state change would
// otherwise call into a destroyed object.
DriveActionPanel::~DriveActionPanel() { controller_->setView(nullptr); }

void DriveActionPanel::refresh() {
    titleLabel_->setText(QString::fromStdString(controller_->stateTitle()));
    messageLabel_->setText(QString::fromStdString(controller_->stateMessage()));
    const bool finished = controller_->finished();
    spinner_->setVisible(!finished);
    if (finished) spinner_->stop();
    okButton_->setVisible(finished);
    if (finished) okButton_->setFocus();
    adjustSize();
}

void DriveActionPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return presses OK, which is only there once the work is over.
        if (controller_->finished()) okButton_->click();
        // Accepted even while the work runs, so the key is not passed on to a parent widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DriveActionPanel::closeEvent(QCloseEvent* event) {
    // The window's close button is OK once the work is over; while it runs, it does nothing.
    if (!controller_->finished()) return event->ignore();
    event->accept();
    controller_->closeAction();
}
