#pragma once
// Views re-read published fields when they have changed. A model announces each change before it
// happens (a will-change signal), often several in one go; the views want one refresh after the
// whole burst, not one per field and not before the values are in place. This object turns any
// number of will-change calls into one queued changed() signal, delivered on a later turn of the Qt
// loop, once the code that made the changes has returned.
#include <QObject>

#include <atomic>
#include <functional>

namespace Platform {

class QtChangeCoalescer final : public QObject {
    Q_OBJECT
public:
    explicit QtChangeCoalescer(QObject* parent = nullptr);

    // Any thread. The first call since the last changed() queues the next one; later calls join it.
    void willChange();
    // A callable for a model's will-change signal: copyable, called on this object's thread (a
    // model's signal fires on the main thread), and harmless once this object has gone.
    std::function<void()> notifier();

Q_SIGNALS:
    // On the coalescer's thread, after the burst: re-read everything shown.
    void changed();

private:
    void deliver();

    std::atomic<bool> queued_{false};
};

}  // namespace Platform
