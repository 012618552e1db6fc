#pragma once

// A hostile server on the control channel, for tests and benchmarks: it sends one kind of control message
// over and over, each as soon as the client has taken most of what was sent before, for a given time.
//
//     DisplaySim::ControlFlood flood(server);        // after the main sequence
//     flood.start(DisplaySim::ControlFloodKind::Settings, 2000);
//     QSignalSpy done(&flood, &DisplaySim::ControlFlood::done);
//
// The random choices are the same on every run.

#include "SimServer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <optional>

class QTimer;

namespace DisplaySim {

enum class ControlFloodKind {
    Settings,      // Settings with every tag, each value changing from one message to the next
    Geometry,      // Settings with the geometry alone
    Pointers,      // pointer shapes (PNG up to 512x512) mixed with positions, cached shapes, hide, system
    Positions,     // pointer positions alone
    NetworkDetect, // network detection begin and end in turn
    ChannelCloses, // the open channels closed, then closes of numbers that are not open
    Magellan,      // the "magellan" channel's capabilities (the server takes 3D-mouse input), again and again;
                   // frame begins (which a client ignores) until that channel is open
};

class ControlFlood : public QObject {
    Q_OBJECT
public:
    explicit ControlFlood(Server& server, QObject* parent = nullptr);

    // The kind of a command-line name ("settings", "geometry", "pointers", "positions",
    // "network-detect", "channel-closes"); empty for another name.
    static std::optional<ControlFloodKind> kindNamed(const QString& name);
    static QStringList kindNames();

    // Floods for `durationMs`, or until `maxMessages` have been sent when that is not negative.
    void start(ControlFloodKind kind, int durationMs, int maxMessages = -1);
    bool flooding() const { return m_flooding; }
    int messages() const { return m_messages; }

signals:
    void done();

private:
    void floodSome();
    void sendOne();
    void finish();
    bool over() const;

    Server& m_server;
    ControlFloodKind m_kind = ControlFloodKind::Settings;
    bool m_flooding = false;
    int m_messages = 0;
    int m_durationMs = 0;
    int m_maxMessages = -1;
    QElapsedTimer m_clock;
    QTimer* m_timer = nullptr;
    QList<QByteArray> m_shapes; // PNG images of several sizes and colours
    QRandomGenerator m_random{0xc0de};
};

} // namespace DisplaySim
