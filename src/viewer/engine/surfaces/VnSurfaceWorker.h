#pragma once

// The thread a connection's surface messages are handled on: decoding, composing and applying them takes
// time a server's messages decide, and the network thread must meanwhile go on reading, so that a
// Disconnect or a closed connection ends the session at once. The connection posts every surface message
// here in arrival order; what is waiting is bounded.

#include "viewer/engine/surfaces/VnDetachedThreads.h"
#include "viewer/engine/surfaces/VnSurfacePipeline.h"

#include <QMetaObject>

#include <atomic>
#include <memory>
#include <utility>

class VnSurfaceWorker {
public:
    // Bytes of surface messages waiting to be handled at most; a message that would go beyond is refused
    // unless nothing waits. A server that keeps to its frame window never comes near.
    static constexpr qint64 MaxWaitingBytes = qint64(128) << 20;
    // What the waiting messages will cost once decoded (the pixels their tiles decode to), at most,
    // refused the same way: a few megabytes of well-compressed images can stand for minutes of decoding.
    // One full update of the largest surface may wait while another is handled.
    static constexpr qint64 MaxWaitingWork = qint64(512) << 20;
    // The decoded pixels of one message at most, twice the largest surface; more ends the session.
    static constexpr qint64 MaxMessageWork = qint64(1) << 30;
    // What a waiting message costs besides its rects' and tiles' bytes (the posted call and its event).
    static constexpr qint64 MessageBytes = 256;

    VnSurfaceWorker();
    // Stops the pipeline and lets its thread go without waiting: the call it is in ends at its next
    // check, the calls still posted are dropped, and the thread deletes the pipeline and itself.
    ~VnSurfaceWorker();

    VnSurfaceWorker(const VnSurfaceWorker&) = delete;
    VnSurfaceWorker& operator=(const VnSurfaceWorker&) = delete;

    // Lives on the worker's thread; call it only from there, or from posted calls.
    VnSurfacePipeline* pipeline() const { return m_pipeline; }

    // Runs f(pipeline) on the worker's thread after everything posted before. False, and f is dropped,
    // when the messages waiting would go past MaxWaitingBytes or MaxWaitingWork. `work` is what the
    // message decodes to.
    template <typename F>
    bool post(qint64 bytes, qint64 work, F&& f) {
        bytes += MessageBytes;
        Waiting& waiting = *m_waiting;
        if (waiting.messages.load() > 0 &&
            (waiting.bytes.load() + bytes > MaxWaitingBytes || waiting.work.load() + work > MaxWaitingWork)) {
            return false;
        }
        waiting.messages.fetch_add(1);
        waiting.bytes.fetch_add(bytes);
        waiting.work.fetch_add(work);
        // Holds nothing of the worker, which may be gone before the call runs (or is dropped).
        QMetaObject::invokeMethod(
            m_pipeline,
            [pipeline = m_pipeline, counts = m_waiting, bytes, work, f = std::forward<F>(f)]() mutable {
                // The decode under way counts in the session's budget; only what still waits counts here.
                counts->work.fetch_sub(work);
                f(*pipeline);
                counts->bytes.fetch_sub(bytes);
                counts->messages.fetch_sub(1);
            },
            Qt::QueuedConnection);
        return true;
    }

    // The pipeline drops what still comes and ends a decode after the tiles already started.
    void stop() { m_pipeline->stop(); }

private:
    struct Waiting {
        std::atomic<qint64> bytes{0};
        std::atomic<qint64> work{0};
        std::atomic<int> messages{0};
    };

    VnDetachableThread* m_thread;
    VnSurfacePipeline* m_pipeline;
    std::shared_ptr<Waiting> m_waiting = std::make_shared<Waiting>();
};
