#include "viewer/engine/VnClipboardChannel.h"

#include "viewer/engine/RdpMaster.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMimeData>
#include <QString>
#include <QThread>
#include <QWidget> // RdpMaster.h returns a QPointer<QWidget> as a QWidget*

#include <utility>

using namespace Protocol::Clipboard;

Q_LOGGING_CATEGORY(lcClipboard, "velnor.clipboard")

namespace {

std::atomic<quint64> nextWriterId{1};
quint64 lastWriter = 0; // GUI thread only

QClipboard* applicationClipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

// Text travels with bare LF line breaks both ways; CR LF from either side becomes LF once.
QString withLineFeeds(QString text) {
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

bool isTextFormat(const Protocol::String& format) {
    return format == TextFormat;
}

// The bytes the text takes in UTF-8 once its CR LF breaks are bare LF, never fewer: known before the
// text is converted or copied.
qint64 answerTextBytes(const QString& text) {
    qint64 bytes = 0;
    const int length = text.size();
    for (int i = 0; i < length; ++i) {
        const ushort c = text.at(i).unicode();
        if (c == '\r' && i + 1 < length && text.at(i + 1) == QLatin1Char('\n'))
            continue;
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < length && text.at(i + 1).isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Besides the text: channel, message id, status, clipboard id and two length prefixes of up to four bytes.
constexpr qint64 kAnswerFraming = 12;

} // namespace

VnClipboardChannel::VnClipboardChannel(std::string name, Protocol::Byte number, QObject* parent)
    : QObject(parent)
    , ClipboardClientChannel(std::move(name), number)
    , m_writerId(nextWriterId++) {
    qRegisterMetaType<std::list<Protocol::Blob>>();
    // Queued, so that it runs on the thread the object lives on by then (the factory moves it to the GUI
    // thread after construction on the network thread).
    QMetaObject::invokeMethod(this, &VnClipboardChannel::bindClipboard, Qt::QueuedConnection);
}

VnClipboardChannel::~VnClipboardChannel() = default;

VnServerConnection::ChannelFactory VnClipboardChannel::factory(VnServerConnection& connection,
                                                               RdpMaster* master) {
    VnServerConnection::ChannelFactory make = connection.channelFactory<VnClipboardChannel>(master->thread());
    const QPointer<RdpMaster> guard(master);
    return [make, guard](std::string name, uchar number) -> std::shared_ptr<Protocol::Channel> {
        std::shared_ptr<Protocol::Channel> channel = make(std::move(name), number);
        if (auto* clipboard = dynamic_cast<VnClipboardChannel*>(channel.get())) {
            clipboard->attach(guard);
        }
        return channel;
    };
}

void VnClipboardChannel::attach(QPointer<RdpMaster> master) {
    QMetaObject::invokeMethod(
        this, [this, master] { bindMaster(master); }, Qt::QueuedConnection);
}

void VnClipboardChannel::bindClipboard() {
    if (QClipboard* clipboard = applicationClipboard()) {
        connect(clipboard, &QClipboard::changed, this,
                [this](QClipboard::Mode mode) { handleClipboardChange(int(mode)); });
    }
}

void VnClipboardChannel::bindMaster(const QPointer<RdpMaster>& master) {
    m_master = master;
    if (!master) {
        return;
    }
    m_handlePrimarySelection = master->handlePrimarySelection();
    connect(master, &RdpMaster::handlePrimarySelectionChanged, this,
            [this](bool on) { m_handlePrimarySelection = on; });
}

quint64 VnClipboardChannel::lastClipboardWriter() {
    return lastWriter;
}

void VnClipboardChannel::sendCapabilities() {
    CapabilitiesMessage m;
    m.channel = number;
    m.capabilities = {Protocol::Blob{Capability::ServerToClient}, Protocol::Blob{Capability::ClientToServer}};
    sendMessage(m);
}

void VnClipboardChannel::announceFormats(ClipboardIds clipboardId) {
    FormatsMessage m;
    m.channel = number;
    m.clipboardId = clipboardId;
    m.formats = {TextFormat};
    sendMessage(m);
}

// ---- network thread -------------------------------------------------------------------------------------

void VnClipboardChannel::onCapabilities(std::list<Protocol::Blob> capabilities) {
    SettingsMessage settingsMessage;
    settingsMessage.channel = number;
    sendMessage(settingsMessage);
    FormatsMessage formats;
    formats.channel = number;
    formats.clipboardId = Clipboard;
    sendMessage(formats);
    for (const Protocol::Blob& blob : capabilities) {
        if (blob.empty()) {
            continue;
        }
        if (blob.front() == Capability::ServerToClient) {
            m_serverToClient = true;
        } else if (blob.front() == Capability::ClientToServer) {
            m_clientToServer = true;
        }
    }
    emit this->capabilities(capabilities);
    m_active = true;
}

void VnClipboardChannel::onSettings(std::list<Protocol::Blob> settings) {
    // Nothing in them for the client to act on.
    emit this->settings(std::move(settings));
}

void VnClipboardChannel::toGui(VnHandoff::Step step, qint64 bytes) {
    // Every channel a connection makes has the session's hand-off; a refused post means the session ends.
    if (const std::shared_ptr<VnHandoff>& handoff = this->handoff()) {
        handoff->post(std::move(step), bytes);
    }
}

void VnClipboardChannel::onFormats(ClipboardIds clipboardId, std::list<Protocol::String> formats) {
    if (!m_active || !m_serverToClient) {
        return;
    }
    keepNewest([&] { m_newestFormats[clipboardId] = std::move(formats); });
}

void VnClipboardChannel::onDataRequest(ClipboardIds clipboardId, Protocol::String format) {
    if (!m_active || !m_clientToServer) {
        return;
    }
    const QPointer<VnClipboardChannel> self(this);
    const qint64 bytes = qint64(format.size());
    toGui(
        [self, clipboardId, format = std::move(format)] {
            if (self) {
                self->handleDataRequest(clipboardId, format);
            }
        },
        bytes);
}

void VnClipboardChannel::onDataResponse(RequestStatus status, ClipboardIds clipboardId,
                                        Protocol::String format, Protocol::Blob data) {
    // Only text that would be written takes the place of the text before it.
    if (!m_active || !m_serverToClient || !isTextFormat(format) || status != Available) {
        return;
    }
    keepNewest([&] { m_newestData[clipboardId] = Data{status, std::move(format), std::move(data)}; });
}

void VnClipboardChannel::keepNewest(const std::function<void()>& keep) {
    QMutexLocker lock(&m_newestMutex);
    const bool waiting = !m_newestFormats.empty() || !m_newestData.empty();
    keep();
    lock.unlock();
    if (waiting) {
        return; // the step on its way takes this one too
    }
    const QPointer<VnClipboardChannel> self(this);
    toGui(
        [self] {
            if (self) {
                self->takeNewest();
            }
        },
        0);
}

// ---- GUI thread ----------------------------------------------------------------------------------------

void VnClipboardChannel::takeNewest() {
    std::map<ClipboardIds, std::list<Protocol::String>> formats;
    std::map<ClipboardIds, Data> data;
    {
        QMutexLocker lock(&m_newestMutex);
        formats.swap(m_newestFormats);
        data.swap(m_newestData);
    }
    for (auto& [clipboardId, text] : data) {
        handleDataResponse(text.status, clipboardId, std::move(text.format), std::move(text.data));
    }
    for (auto& [clipboardId, list] : formats) {
        handleFormats(clipboardId, std::move(list));
    }
}

void VnClipboardChannel::handleFormats(ClipboardIds clipboardId, std::list<Protocol::String> formats) {
    QClipboard* clipboard = applicationClipboard();
    if (!m_active || !m_serverToClient || !clipboard) {
        return;
    }
    if (clipboardId == Selection && !m_handlePrimarySelection) {
        return;
    }
    bool text = false;
    for (const Protocol::String& format : formats) {
        text = text || isTextFormat(format);
    }
    if (!text) {
        return;
    }
    DataRequestMessage request;
    request.channel = number;
    request.clipboardId = clipboardId;
    request.format = TextFormat;
    sendMessage(request);
}

void VnClipboardChannel::handleDataRequest(ClipboardIds clipboardId, Protocol::String format) {
    QClipboard* clipboard = applicationClipboard();
    if (!m_active || !m_clientToServer || !clipboard) {
        return;
    }
    // Which local clipboard answers: without a selection the clipboard stands in for it; a selection
    // left alone by the user's choice, and unknown ids, have nothing to give.
    const QMimeData* mime = nullptr;
    if (clipboardId == Clipboard || (clipboardId == Selection && !clipboard->supportsSelection())) {
        mime = clipboard->mimeData(QClipboard::Clipboard);
    } else if (clipboardId == Selection && m_handlePrimarySelection) {
        mime = clipboard->mimeData(QClipboard::Selection);
    }
    DataResponseMessage response;
    response.channel = number;
    response.clipboardId = clipboardId;
    response.format = std::move(format);
    if (!isTextFormat(response.format) || !mime) {
        sendMessage(response);
        return;
    }
    // The answer's bytes are reserved against what waits for the server before the text is read or
    // copied. A server that has not taken the answers before gets "not available", which costs nothing
    // to build.
    VnSendBudget* budget = sendBudget().get();
    if (budget && !budget->hasRoom(0)) {
        qCDebug(lcClipboard) << "Clipboard request answered without data:" << budget->owed()
                             << "bytes wait for the server";
        sendMessage(response);
        return;
    }
    if (!mime->hasText()) {
        sendMessage(response);
        return;
    }
    const QString text = mime->text();
    VnSendBudget::Prepaid reserved(budget,
                                   answerTextBytes(text) + qint64(response.format.size()) + kAnswerFraming);
    if (budget && !reserved.granted()) {
        qCDebug(lcClipboard) << "Clipboard text of" << text.size() << "characters not sent:" << budget->owed()
                             << "bytes wait for the server";
        sendMessage(response);
        return;
    }
    const QByteArray utf8 = withLineFeeds(text).toUtf8();
    response.status = Available;
    response.data.assign(utf8.begin(), utf8.end());
    sendMessage(response);
}

void VnClipboardChannel::handleDataResponse(RequestStatus status, ClipboardIds clipboardId,
                                            Protocol::String format, Protocol::Blob data) {
    QClipboard* clipboard = applicationClipboard();
    if (!m_active || !m_serverToClient || !clipboard || !isTextFormat(format) || status != Available) {
        return;
    }
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data.data()), int(data.size()));
    int end = text.size();
    while (end > 0 && text.at(end - 1) == QChar(0)) {
        --end;
    }
    text.truncate(end);
    text = withLineFeeds(std::move(text));

    const bool selection = clipboard->supportsSelection();
    if (clipboardId == Clipboard || (clipboardId == Selection && !selection && m_handlePrimarySelection)) {
        // Before the write: the platform may report the change while the write is still running.
        lastWriter = m_writerId;
        clipboard->setText(text, QClipboard::Clipboard);
    } else if (clipboardId == Selection && selection && m_handlePrimarySelection) {
        m_settingSelection = true;
        clipboard->setText(text, QClipboard::Selection);
        m_settingSelection = false;
    }
}

void VnClipboardChannel::handleClipboardChange(int mode) {
    QClipboard* clipboard = applicationClipboard();
    if (!m_active || !m_clientToServer || !clipboard) {
        return;
    }
    if (mode == QClipboard::Clipboard) {
        if (!clipboard->ownsClipboard()) {
            lastWriter = 0;
        }
        if (lastWriter != m_writerId) {
            announceFormats(Clipboard);
            if (!clipboard->supportsSelection()) {
                announceFormats(Selection);
            }
        }
    } else if (mode == QClipboard::Selection) {
        if (!m_settingSelection && m_handlePrimarySelection) {
            announceFormats(Selection);
        }
    }
}
