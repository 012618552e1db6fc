#pragma once

// The "clipboard" side channel: plain text both ways between the local clipboard (and the primary
// selection) and the remote session. The decoder runs on the network thread; everything that touches
// the application clipboard runs on the GUI thread, where the object lives, and gets there through the
// session's hand-off. Of the server's format lists and clipboard texts only the newest of each clipboard
// matters: however many come while the GUI thread is busy, it takes the newest once.

#include "viewer/engine/ClipboardClientChannel.h"
#include "viewer/engine/VnHandoff.h"
#include "viewer/engine/VnServerConnection.h"

#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <string>

class RdpMaster;

class VnClipboardChannel : public QObject,
                           public Protocol::Clipboard::ClipboardClientChannel,
                           public VnHandoffUser,
                           public VnSendBudgetUser {
    Q_OBJECT
public:
    // The framework's factories construct channels from (name, number, parent); attach() then joins the
    // channel to its session.
    VnClipboardChannel(std::string name, Protocol::Byte number, QObject* parent = nullptr);
    ~VnClipboardChannel() override;

    // The factory the controller requests "clipboard" with: the channel lives on the master's thread and
    // is attached to the master.
    static VnServerConnection::ChannelFactory factory(VnServerConnection& connection, RdpMaster* master);

    // From any thread: follows the master's handlePrimarySelection, taken on the channel's own thread
    // before any message that arrives after this call is handled.
    void attach(QPointer<RdpMaster> master);

    // Capabilities with the blobs 1 and 2.
    void sendCapabilities();
    // Formats for that clipboard id, offering "text/plain" only.
    void announceFormats(Protocol::Clipboard::ClipboardIds clipboardId);

    bool isActive() const { return m_active; }
    bool serverToClient() const { return m_serverToClient; }
    bool clientToServer() const { return m_clientToServer; }

    // Ids of channels: process-wide, never reused. lastClipboardWriter() is the id of the channel that
    // last wrote the local clipboard (not the selection), 0 for none. GUI thread only.
    quint64 writerId() const { return m_writerId; }
    static quint64 lastClipboardWriter();

    // Protocol::Clipboard::ClipboardClientChannel, on the network thread.
    void onCapabilities(std::list<Protocol::Blob> capabilities) override;
    void onSettings(std::list<Protocol::Blob> settings) override;
    void onFormats(Protocol::Clipboard::ClipboardIds clipboardId,
                   std::list<Protocol::String> formats) override;
    void onDataRequest(Protocol::Clipboard::ClipboardIds clipboardId, Protocol::String format) override;
    void onDataResponse(Protocol::Clipboard::RequestStatus status,
                        Protocol::Clipboard::ClipboardIds clipboardId, Protocol::String format,
                        Protocol::Blob data) override;

signals:
    void capabilities(std::list<Protocol::Blob> capabilities);
    void settings(std::list<Protocol::Blob> settings);

private slots:
    void handleFormats(Protocol::Clipboard::ClipboardIds clipboardId, std::list<Protocol::String> formats);
    void handleDataRequest(Protocol::Clipboard::ClipboardIds clipboardId, Protocol::String format);
    void handleDataResponse(Protocol::Clipboard::RequestStatus status,
                            Protocol::Clipboard::ClipboardIds clipboardId, Protocol::String format,
                            Protocol::Blob data);
    void handleClipboardChange(int mode);

private:
    struct Data {
        Protocol::Clipboard::RequestStatus status = Protocol::Clipboard::NotAvailable;
        Protocol::String format;
        Protocol::Blob data;
    };
    void bindClipboard();
    void bindMaster(const QPointer<RdpMaster>& master);
    // Network thread: hands `step` to the GUI thread behind the steps before it.
    void toGui(VnHandoff::Step step, qint64 bytes);
    // Network thread: `keep` puts a newest list or text in place (under the lock); the first since the
    // GUI thread last took them sends a step that takes them all.
    void keepNewest(const std::function<void()>& keep);
    void takeNewest(); // GUI thread

    QPointer<RdpMaster> m_master;
    // Written once by the decoder on the network thread, read on the GUI thread.
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_serverToClient{false};
    std::atomic<bool> m_clientToServer{false};
    bool m_settingSelection = false;
    bool m_handlePrimarySelection = true;
    const quint64 m_writerId;
    // The newest format list and text of each clipboard that wait for the GUI thread.
    QMutex m_newestMutex;
    std::map<Protocol::Clipboard::ClipboardIds, std::list<Protocol::String>> m_newestFormats;
    std::map<Protocol::Clipboard::ClipboardIds, Data> m_newestData;
};

Q_DECLARE_METATYPE(std::list<Protocol::Blob>)
