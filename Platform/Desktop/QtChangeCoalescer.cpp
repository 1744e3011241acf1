#include "Platform/Desktop/QtChangeCoalescer.h"

#include <QMetaObject>
#include <QPointer>

namespace Platform {

QtChangeCoalescer::QtChangeCoalescer(QObject* parent) : QObject(parent) {}

void QtChangeCoalescer::willChange() {
    if (queued_.exchange(true)) return;
    QMetaObject::invokeMethod(this, &QtChangeCoalescer::deliver, Qt::QueuedConnection);
}

std::function<void()> QtChangeCoalescer::notifier() {
    QPointer<QtChangeCoalescer> self(this);
    return [self] {
        if (QtChangeCoalescer* coalescer = self.data()) coalescer->willChange();
    };
}

void QtChangeCoalescer::deliver() {
    // Cleared first: a change made while the views refresh queues the next turn's signal.
    queued_.store(false);
    Q_EMIT changed();
}

}  // namespace Platform
