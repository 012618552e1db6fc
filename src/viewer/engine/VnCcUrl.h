#pragma once

// The "vn-url" service: opens a web address in the desktop's browser and answers whether that worked.
// Only http and https addresses are opened; a remote session must not make this computer open files
// or start other handlers. Nor may it start the browser at its own pace: the session opens one address
// per LaunchIntervalMs, up to MaxQueued wait their turn, and further ones are refused (VnCcSession).

#include "viewer/engine/VnClientCommChannel.h"

#include <QJsonObject>
#include <QUrl>

class VnCcUrl : public VnClientCommType {
    Q_OBJECT
public:
    static const QString ProcessedText;
    static constexpr int LaunchIntervalMs = 2000;
    static constexpr int MaxQueued = 4;

    explicit VnCcUrl(VnClientCommChannel* channel);

    // Any thread: the address the payload names in `url`, or the error object why it is not to be opened.
    static QJsonObject check(const QByteArray& data, QUrl& url);
    // GUI thread: opens a checked address at the session's pace.
    void open(quint16 id, const QUrl& url);

    // Answers request `id` (when not 0) through `channel` (when it still exists), from any thread: the
    // processed text without a failure, else a Nack carrying the failure.
    static void answer(VnClientCommChannel* channel, quint16 id, const QJsonObject& failure);
    static QJsonObject failedToOpen();
};
