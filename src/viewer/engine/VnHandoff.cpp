/*
 * Steps are queued from any thread under one mutex and run on the GUI object's thread in time
 * slices. post() adds a step and schedules a drain, and m_drainPosted keeps at most one drain
 * queued. drain() runs steps until the queue is empty, the hand-off is closed or the slice is
 * over, then runEffects() runs the effects marked meanwhile. A post past the bound closes the
 * hand-off, drops its steps and runs the overflow handler outside the lock.
 */
#include "viewer/engine/VnHandoff.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <utility>

VnHandoff::VnHandoff(QObject* gui)
    : m_gui(gui) {}

void VnHandoff::setOverflowHandler(std::function<void()> handler) {
    QMutexLocker lock(&m_mutex);
    m_onOverflow = std::move(handler);
}

QString VnHandoff::overflowText() {
    return QCoreApplication::translate("VnHandoff", "The server sent more than the viewer can follow.");
}

bool VnHandoff::post(Step step, qint64 bytes) {
    std::deque<Entry> dropped; // destroyed outside the lock
    std::function<void()> onOverflow;
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return false;
        // Subtracting from MaxBytes instead of adding to m_bytes keeps the sum from overflowing; a
        // negative size is refused, and so is any step once 100000 wait.
        if (m_steps.size() < std::size_t(MaxSteps) && bytes >= 0 && bytes <= MaxBytes - m_bytes) {
            m_steps.push_back({std::move(step), bytes});
            m_bytes += bytes;
            m_mostSteps = std::max(m_mostSteps, int(m_steps.size()));
            schedule();
            return true;
        }
        m_closed = true;
        m_overflowed = true;
        dropped.swap(m_steps);
        m_bytes = 0;
        // Moved out, so the handler runs at most once, after the lock is released.
        onOverflow = std::move(m_onOverflow);
    }
    if (onOverflow)
        onOverflow();
    return false;
}

void VnHandoff::markDirty(const void* key, Step effect) {
    // For a key already dirty, the effect queued first stays and the new one is dropped.
    for (const Effect& e : m_effects) {
        if (e.key == key)
            return;
    }
    m_effects.push_back({key, std::move(effect)});
    if (!m_draining) {
        QMutexLocker lock(&m_mutex);
        schedule();
    }
}

void VnHandoff::close() {
    std::deque<Entry> dropped;
    QMutexLocker lock(&m_mutex);
    m_closed = true;
    dropped.swap(m_steps);
    m_bytes = 0;
    m_onOverflow = nullptr;
    lock.unlock();
}

bool VnHandoff::isClosed() const {
    QMutexLocker lock(&m_mutex);
    return m_closed;
}

bool VnHandoff::overflowed() const {
    QMutexLocker lock(&m_mutex);
    return m_overflowed;
}

int VnHandoff::waitingSteps() const {
    QMutexLocker lock(&m_mutex);
    return int(m_steps.size());
}

int VnHandoff::mostWaitingSteps() const {
    QMutexLocker lock(&m_mutex);
    return m_mostSteps;
}

void VnHandoff::schedule() {
    if (m_drainPosted || m_closed || !m_gui)
        return;
    m_drainPosted = true;
    // A weak pointer, so a queued drain does nothing once the hand-off is gone.
    std::weak_ptr<VnHandoff> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_gui,
        [weak] {
            if (std::shared_ptr<VnHandoff> self = weak.lock())
                self->drain();
        },
        Qt::QueuedConnection);
}

void VnHandoff::drain() {
    // Holds itself: a step may end the session, which lets go of the hand-off.
    std::shared_ptr<VnHandoff> keep = shared_from_this();
    QElapsedTimer slice;
    slice.start();
    m_draining = true;
    for (;;) {
        Entry entry;
        {
            QMutexLocker lock(&m_mutex);
            if (m_closed || m_steps.empty()) {
                m_drainPosted = false;
                break;
            }
            // With SliceMs at 20, a loop that reaches 21 ms stops here even with steps left.
            if (slice.elapsed() >= SliceMs) {
                // The rest waits behind the events that came meanwhile.
                m_drainPosted = false;
                schedule();
                break;
            }
            entry = std::move(m_steps.front());
            m_steps.pop_front();
            m_bytes -= entry.bytes;
        }
        // Run outside the lock, so the step may post again or close the hand-off.
        entry.step();
    }
    m_draining = false;
    runEffects();
}

void VnHandoff::runEffects() {
    std::vector<Effect> effects;
    // Swapped out first: effects marked while these run wait for the next drain.
    effects.swap(m_effects);
    if (isClosed())
        return;
    for (Effect& effect : effects) {
        effect.run();
        if (isClosed())
            return;
    }
}
