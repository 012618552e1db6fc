/*
 * Turns the motion monitor's reports into this channel's move and key messages. The capabilities
 * callback posts handleReady to the channel's own thread once. handleReady marks the channel
 * ready, emits ready and creates the monitor as the channel's child. If a session is set, it also
 * ties the monitor's interval to the session's mouse quantum and its enabling to the session's
 * focus. Reports that arrive before then are dropped.
 */
#include "viewer/engine/VnMagellanChannel.h"

#include "viewer/engine/MagellanMonitor.h"
#include "viewer/engine/RdpMaster.h"

#include <QTimer>
#include <QWidget> // RdpMaster.h holds a QPointer<QWidget>

VnMagellanChannel::VnMagellanChannel(std::string name, Protocol::Byte number, RdpMaster* master,
                                     QObject* parent)
    : QObject(parent)
    , Protocol::Magellan::MagellanClientChannel(std::move(name), number)
    , m_master(master) {}

void VnMagellanChannel::setMaster(RdpMaster* master) {
    m_master = master;
}

void VnMagellanChannel::onCapabilities() {
    // exchange returns the flag's previous value, so only the first call from any thread posts;
    // the zero-delay timer with the channel as context runs handleReady in the channel's thread.
    if (!m_readyPosted.exchange(true)) {
        QTimer::singleShot(0, this, &VnMagellanChannel::handleReady);
    }
}

void VnMagellanChannel::handleReady() {
    if (m_ready) {
        return;
    }
    m_ready = true;
    emit ready();
    // The monitor starts with the session's current quantum and is enabled only if the session has
    // focus now; later changes arrive through the two connections.
    m_monitor = new MagellanMonitor(this);
    connect(m_monitor, &MagellanMonitor::gotMove, this, &VnMagellanChannel::handleMoveFromMonitor);
    connect(m_monitor, &MagellanMonitor::gotKeys, this, &VnMagellanChannel::handleKeysFromMonitor);
    if (RdpMaster* master = m_master.data()) {
        connect(master, &RdpMaster::mouseQuantumChanged, m_monitor, &MagellanMonitor::setInterval);
        connect(master, &RdpMaster::focusChanged, m_monitor, &MagellanMonitor::enable);
        m_monitor->setInterval(master->mouseQuantum());
        if (master->focus()) {
            m_monitor->enable(true);
        }
    }
}

void VnMagellanChannel::handleMoveFromMonitor(short x, short y, short z, short rx, short ry, short rz,
                                              ulong period) {
    if (!m_ready) {
        return;
    }
    Protocol::Magellan::MoveMessage message;
    message.channel = number;
    message.x = x;
    message.y = y;
    message.z = z;
    message.rx = rx;
    message.ry = ry;
    message.rz = rz;
    // The period is narrowed to the message's 32-bit field.
    message.period = quint32(period);
    sendMove(message);
}

void VnMagellanChannel::handleKeysFromMonitor(ulong keys) {
    if (!m_ready) {
        return;
    }
    Protocol::Magellan::KeysMessage message;
    message.channel = number;
    message.keys = quint32(keys);
    sendKeys(message);
}
