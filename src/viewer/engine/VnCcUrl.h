#pragma once

// The "vn-url" service: opens a web address in the desktop's browser and answers whether that worked.
// Only http and https addresses are opened; a remote session must not make this computer open files
// or start other handlers. Nor may it start the browser at its own pace: the session opens one address
// per LaunchIntervalMs, up to MaxQueued wait their turn, and further ones are refused (VnCcSession).
// Addresses beyond those are refused on the network thread already (VnCcUrlPlaces), so a flood of them
// never waits for the GUI thread.

#include "viewer/engine/VnClientCommChannel.h"

#include <QJsonObject>
#include <QUrl>

#include <atomic>
#include <memory>

// The places of one session's addresses on their way to the browser: crossing to the GUI thread, or
// waiting their turn there. One is opened at once and VnCcUrl::MaxQueued wait, so an address that finds
// every place taken would be refused when it got there. Any thread.
class VnCcUrlPlaces : public std::enable_shared_from_this<VnCcUrlPlaces> {
public:
    // Held by an address until it is opened or refused; the place is free again once the last copy goes.
    using Place = std::shared_ptr<void>;

    // A free place, or none when every place is taken.
    Place take();
    int taken() const { return m_taken.load(); }

private:
    std::atomic<int> m_taken{0};
};

class VnCcUrl : public VnClientCommType {
    Q_OBJECT
public:
    static const QString ProcessedText;
    static constexpr int LaunchIntervalMs = 2000;
    static constexpr int MaxQueued = 4;

    explicit VnCcUrl(VnClientCommChannel* channel);

    // Any thread: the address the payload names in `url`, or the error object why it is not to be opened.
    static QJsonObject check(const QByteArray& data, QUrl& url);
    // GUI thread: opens a checked address at the session's pace; `place` is the address's place in the
    // session's line.
    void open(quint16 id, const QUrl& url, VnCcUrlPlaces::Place place);

    // Answers request `id` (when not 0) through `channel` (when it still exists), from any thread: the
    // processed text without a failure, else a Nack carrying the failure.
    static void answer(VnClientCommChannel* channel, quint16 id, const QJsonObject& failure);
    static QJsonObject failedToOpen();
};
