#pragma once

// For tests of a session that ends while it decodes: the server paints a square surface whole with
// `image` in two frames (as many as may wait to be decoded beside the one decoded, for an image of
// 8192x8192), and a watch notes how long the GUI thread's event loop went without turning meanwhile.

#include "SimServer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace DisplaySim {

// False when the client did not acknowledge the surface's creation in time.
inline bool sendImagesToDecode(Server& sim, quint16 side, const QByteArray& image) {
    sim.sendFrameBegin(0);
    sim.sendSurfaceCreate(1, side, side);
    sim.sendFrameEnd(0);
    for (quint16 frame = 1; frame <= 2; ++frame) {
        sim.sendFrameBegin(frame);
        sim.sendImageUpdate(4, 1, {{0, 0, side, side}}, {{0, 0, image}});
        sim.sendFrameEnd(frame);
    }
    return sim.awaitAck(0, 30000);
}

// The longest gap between the ticks of a 1 ms timer on this thread, from construction until read.
class EventLoopStallWatch {
public:
    EventLoopStallWatch() {
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { m_longestMs = std::max(m_longestMs, m_sinceTick.restart()); });
        m_sinceTick.start();
        m_ticker.start(1);
    }
    qint64 longestMs() const { return std::max(m_longestMs, m_sinceTick.elapsed()); }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longestMs = 0;
};

} // namespace DisplaySim
