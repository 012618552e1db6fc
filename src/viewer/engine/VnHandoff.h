#pragma once

// The one way a session's network thread hands work to the GUI thread.
//
// Steps are applied on the GUI thread in the order they were posted, in slices, so that the window
// system's events (pings, repaints, input) and the session's end always come between. Expensive effects
// (a restack, a pointer image, a repaint, a preference write) are marked dirty by the steps instead and
// carried out once at the end of each slice, from the newest state.
//
// The network thread never waits. What waits for the GUI thread is bounded: a post that would pass the
// bound is refused, the hand-off closes, and the overflow handler ends the session. Closing drops what
// waits, so a Disconnect is never stuck behind a backlog.

#include <QMutex>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QObject;

class VnHandoff final : public std::enable_shared_from_this<VnHandoff> {
public:
    using Step = std::function<void()>;

    // What may wait for the GUI thread at once: steps, and the bytes the steps say they hold.
    static constexpr int MaxSteps = 100000;
    static constexpr qint64 MaxBytes = 64 * 1024 * 1024;
    // The longest the GUI thread works through steps before it lets other events in.
    static constexpr int SliceMs = 20;

    // Steps run on `gui`'s thread. Make one with std::make_shared; its owner closes it before `gui` goes.
    explicit VnHandoff(QObject* gui);
    VnHandoff(const VnHandoff&) = delete;
    VnHandoff& operator=(const VnHandoff&) = delete;

    // The session's end for a hand-off past its bound: called once, on the thread whose post overflowed,
    // outside the hand-off's lock. Set it before the first post.
    void setOverflowHandler(std::function<void()> handler);
    static QString overflowText();

    // Any thread: queues `step` behind the steps posted before it. `bytes` is what the step holds until
    // it has run. False when the hand-off is closed or this post passed the bound (which closes it).
    bool post(Step step, qint64 bytes = 0);

    // GUI thread, from a step or anywhere else: `effect` runs once at the end of the current slice (or of
    // the next one, when no slice is under way). Marking a key that is already dirty does nothing; the
    // effect reads the newest state when it runs. `key` identifies the effect, e.g. an object's address.
    void markDirty(const void* key, Step effect);

    // Any thread: drops the waiting steps and effects; later posts are refused.
    void close();
    bool isClosed() const;
    bool overflowed() const;

    // Steps waiting now, and the most that ever waited at once (any thread); for tests and diagnostics.
    int waitingSteps() const;
    int mostWaitingSteps() const;

private:
    struct Entry {
        Step step;
        qint64 bytes = 0;
    };
    struct Effect {
        const void* key = nullptr;
        Step run;
    };
    void schedule();    // with m_mutex held: posts one drain to the GUI thread, if none is posted
    void drain();       // GUI thread
    void runEffects();  // GUI thread

    QObject* m_gui; // only used while open
    mutable QMutex m_mutex;
    std::deque<Entry> m_steps;
    qint64 m_bytes = 0;
    int m_mostSteps = 0;
    bool m_drainPosted = false;
    bool m_closed = false;
    bool m_overflowed = false;
    std::function<void()> m_onOverflow;
    // GUI thread only.
    std::vector<Effect> m_effects;
    bool m_draining = false;
};

// A channel whose messages cross to the GUI thread. The connection's channel factory gives it the
// session's hand-off before its first message.
class VnHandoffUser {
public:
    virtual ~VnHandoffUser() = default;
    void setHandoff(std::shared_ptr<VnHandoff> handoff) { m_handoff = std::move(handoff); }
    const std::shared_ptr<VnHandoff>& handoff() const { return m_handoff; }

private:
    std::shared_ptr<VnHandoff> m_handoff;
};
