/*
 * Joins the client-communication protocol to the viewer's GUI. The handlers onSettings, onMessage,
 * onResponse and onNack run on the channel's network thread. They decode each frame, answer there
 * whatever needs no GUI, and post the rest as steps through the session's hand-off. On the GUI
 * thread those steps create one listener per offered type, deliver messages to it, and resolve
 * request callbacks. Outgoing requests that expect an answer get an id from allocateRequestId().
 * Their callback is kept in m_pendingCallbacks until a response or Nack removes it. m_newestMutex
 * guards what both threads touch: the offer still waiting and the newest participant list.
 */
#include "viewer/engine/VnClientCommChannel.h"

#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnCcNotify.h"
#include "viewer/engine/VnCcSession.h"
#include "viewer/engine/VnCcShare.h"
#include "viewer/engine/VnCcUrl.h"
#include "viewer/engine/constants/ViewerConstants.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QUrl>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <utility>

namespace {

// The category is used only for the one-time warning when an address finds every place taken.
Q_LOGGING_CATEGORY(lcUrl, "velnor.clientcomm.url")

std::string toUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

QString fromUtf8(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// The size is narrowed to int, as QByteArray's constructor takes it.
QByteArray toByteArray(const Protocol::Blob& blob) {
    return QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
}

Protocol::Blob toBlob(const QByteArray& bytes) {
    return Protocol::Blob(bytes.constBegin(), bytes.constEnd());
}

} // namespace

// Fixed JSON texts sent as the Nack status: one for a type nobody serves, one when no request id
// is free.
const QString VnClientCommChannel::NoListenerStatus =
    QStringLiteral("{ \"error\":{\"name\":\"refused\", \"message\":\"No listener for type\"}}");
const QString VnClientCommChannel::NoRequestIdStatus = QStringLiteral(
    "{ \"error\":{\"name\":\"busy\", \"message\":\"Too many requests waiting for an answer\"}}");

// ---- callback and listener base ------------------------------------------------------------------------

VnClientCommCallback::VnClientCommCallback(QObject* parent)
    : QObject(parent) {}

VnClientCommType::VnClientCommType(VnClientCommChannel* channel)
    : QObject(channel)
    , m_channel(channel) {}

// ---- channel -------------------------------------------------------------------------------------------

VnClientCommChannel::VnClientCommChannel(std::string name_, Protocol::Byte number_, RdpMaster* master,
                                         QObject* parent)
    : QObject(parent)
    , Protocol::ClientComm::ClientCommClientChannel(std::move(name_), number_)
    , m_master(master)
    , m_urlPlaces(std::make_shared<VnCcUrlPlaces>()) {
    // A QObject with a parent cannot change thread, so only a parentless channel is moved to the
    // master's thread.
    if (m_master && !parent) {
        moveToThread(m_master->thread());
    }
}

// The listeners are children and go with the channel; the callbacks belong to their requesters.
VnClientCommChannel::~VnClientCommChannel() {
    // The session drops the addresses and notifications this channel left waiting and closes its
    // box unanswered.
    if (m_session) {
        m_session->forget(this);
    }
}

// A given places object replaces the channel's own, so channels sharing a session share one count.
// Null keeps the channel's own.
void VnClientCommChannel::attach(QPointer<VnCcSession> session, std::shared_ptr<VnCcUrlPlaces> urlPlaces) {
    m_session = std::move(session);
    m_attached = true;
    if (urlPlaces) {
        m_urlPlaces = std::move(urlPlaces);
    }
}

VnCcSession* VnClientCommChannel::session() {
    // A session is created and owned here only when none was ever attached. Once attached, a
    // session that has been destroyed reads as null through the QPointer.
    if (!m_attached) {
        m_attached = true;
        m_session = new VnCcSession(this);
    }
    return m_session;
}

void VnClientCommChannel::announceTypes() {
    // Tells the server which of the three types this client serves.
    Protocol::ClientComm::SettingsMessage m;
    m.channel = number;
    for (const QString& type :
         {VnConstants::NotifyTypeName, VnConstants::UrlTypeName, VnConstants::ShareTypeName}) {
        m.types.push_back(toUtf8(type));
    }
    sendSettings(m);
}

bool VnClientCommChannel::sendRequest(const QString& type, const QByteArray& data,
                                      VnClientCommCallback* callback) {
    quint16 id = 0;
    // Without a callback the id stays 0 and nothing is recorded.
    if (callback) {
        id = allocateRequestId();
        if (id == 0) {
            // Every id waits for an answer: fail this request rather than reuse a live one.
            QPointer<VnClientCommCallback> guarded(callback);
            // The Nack is queued so it arrives after sendRequest returns, like a real answer
            // would. It carries id 0 because no id was given out.
            QMetaObject::invokeMethod(
                callback,
                [guarded] {
                    if (guarded) {
                        emit guarded->gotNack(0, NoRequestIdStatus);
                    }
                },
                Qt::QueuedConnection);
            return false;
        }
        // The callback is held here until takeCallback() removes it on the response or Nack for
        // this id.
        m_pendingCallbacks[id] = callback;
    }
    Protocol::ClientComm::MessageMessage m;
    m.channel = number;
    m.requestId = id;
    m.type = toUtf8(type);
    m.data = toBlob(data);
    return sendMessage(m);
}

quint16 VnClientCommChannel::allocateRequestId() {
    // 65536 tries reach every value once. 0 is skipped because it means "no answer wanted". For
    // example, after 65535 the counter wraps to 0, which is skipped, and then 1 is used. An id
    // whose callback has been destroyed counts as free.
    for (int tries = 0; tries < 65536; ++tries) {
        ++m_nextRequestId; // wraps from 65535 to 0
        if (m_nextRequestId == 0) {
            continue;
        }
        const auto it = m_pendingCallbacks.find(m_nextRequestId);
        if (it == m_pendingCallbacks.end() || !it->second) {
            return m_nextRequestId;
        }
    }
    return 0;
}

void VnClientCommChannel::sendResponse(quint16 id, const QByteArray& data) {
    Protocol::ClientComm::ResponseMessage m;
    m.channel = number;
    m.requestId = id;
    m.data = toBlob(data);
    Protocol::ClientComm::ClientCommClientChannel::sendResponse(m);
}

void VnClientCommChannel::sendNack(quint16 id, const QString& status) {
    Protocol::ClientComm::NackMessage m;
    m.channel = number;
    m.requestId = id;
    m.status = toUtf8(status);
    Protocol::ClientComm::ClientCommClientChannel::sendNack(m);
}

VnClientCommType* VnClientCommChannel::listener(const QString& type) const {
    const auto it = m_listeners.find(type);
    return it == m_listeners.end() ? nullptr : it->second.data();
}

// Capabilities frames are accepted and ignored.
void VnClientCommChannel::onCapabilities(Protocol::ClientComm::CapabilitiesMessage) {}

// ---- network thread ------------------------------------------------------------------------------------
// Everything the handlers hand over runs on the channel's thread in the order the frames arrived, but
// for participant lists, of which the GUI thread takes the newest.

void VnClientCommChannel::toGui(VnHandoff::Step step, qint64 bytes) {
    // Every channel a connection makes has the session's hand-off; a refused post means the session ends.
    if (const std::shared_ptr<VnHandoff>& handoff = this->handoff()) {
        // `bytes` tells the hand-off roughly how much data the step carries.
        handoff->post(std::move(step), bytes);
    }
}

void VnClientCommChannel::onSettings(Protocol::ClientComm::SettingsMessage message) {
    QStringList types;
    // Only the three known types enter m_served, and this is the only place it grows. Every
    // offered name still goes into `types`, and later into typeEnabled.
    types.reserve(int(message.types.size()));
    qint64 bytes = 0;
    for (const std::string& name : message.types) {
        const QString type = fromUtf8(name);
        if (type == VnConstants::UrlTypeName || type == VnConstants::NotifyTypeName ||
            type == VnConstants::ShareTypeName) {
            m_served.insert(type);
        }
        types << type;
        bytes += qint64(name.size());
    }
    quint64 offer = 0;
    {
        // Offered again while its offer still waits: the listeners it would make are made by that one.
        QMutexLocker lock(&m_newestMutex);
        // An offer whose types are all covered by one still waiting is dropped. With {url, notify}
        // waiting, {url} is dropped; {url, share} is posted and becomes the waiting offer.
        if (m_offerWaiting && std::all_of(types.cbegin(), types.cend(), [this](const QString& type) {
                return m_offerWaiting->second.contains(type);
            })) {
            return;
        }
        // The number lets offerTaken() clear the record only when it belongs to this offer.
        offer = ++m_offers;
        m_offerWaiting.emplace(offer, types);
    }
    const QPointer<VnClientCommChannel> self(this);
    toGui(
        [self, types, offer] {
            if (self) {
                self->offerTaken(offer);
                self->enableTypes(types);
            }
        },
        bytes);
}

void VnClientCommChannel::onMessage(Protocol::ClientComm::MessageMessage message) {
    const quint16 id = message.requestId;
    const QString type = fromUtf8(message.type);
    // The served check happens on this thread, so an unserved type never costs a hand-off step.
    if (!m_served.count(type)) {
        // Answered here: a type without a listener needs nothing of the GUI thread.
        if (id != 0) {
            sendNack(id, NoListenerStatus);
        }
        return;
    }
    const QByteArray data = toByteArray(message.data);
    const QPointer<VnClientCommChannel> self(this);
    if (type == VnConstants::UrlTypeName) {
        QUrl url;
        // A bad address is answered at once from the network thread.
        const QJsonObject failure = VnCcUrl::check(data, url);
        if (!failure.isEmpty()) {
            VnCcUrl::answer(this, id, failure);
            return;
        }
        // The place travels inside the step's copy of the lambda. It frees itself when that copy
        // is destroyed, whether the address was opened or no listener took it.
        VnCcUrlPlaces::Place place = m_urlPlaces->take();
        if (!place) {
            // Every place is taken: the session would refuse it once it got there.
            if (!m_urlRefusalLogged) {
                m_urlRefusalLogged = true;
                qCWarning(lcUrl) << "URL not opened: more than" << VnCcUrl::MaxQueued << "are waiting to be opened";
            }
            VnCcUrl::answer(this, id, VnCcUrl::failedToOpen());
            return;
        }
        toGui(
            [self, type, id, url, place] {
                // If the channel or its URL listener is gone, the step does nothing and the place
                // goes with it.
                if (VnCcUrl* listener = self ? self->listenerOf<VnCcUrl>(type) : nullptr) {
                    listener->open(id, url, place);
                }
            },
            data.size());
    } else if (type == VnConstants::NotifyTypeName) {
        const VnCcNotify::Notification notification = VnCcNotify::parse(id, data);
        // The estimate counts two bytes per UTF-16 unit of the title and message.
        const qint64 bytes = 2 * qint64(notification.title.size() + notification.message.size());
        toGui(
            [self, type, notification] {
                if (VnCcNotify* listener = self ? self->listenerOf<VnCcNotify>(type) : nullptr) {
                    listener->show(notification);
                }
            },
            bytes);
    } else {
        // Ignored share messages get no answer of any kind, whatever their id.
        const VnCcShare::Event event = VnCcShare::read(data);
        if (event.kind == VnCcShare::Event::Kind::Ignored) {
            return;
        }
        // Participant lists are merged: only the newest is kept, and a step is posted only if none
        // is on its way. If three lists arrive before the GUI runs, one step delivers the third.
        if (event.kind == VnCcShare::Event::Kind::Clients) {
            QMutexLocker lock(&m_newestMutex);
            const bool waiting = m_newestClients.has_value();
            m_newestClients = event.clients;
            if (waiting) {
                return; // the step on its way takes this one
            }
            // Posting happens after the lock is released, so the hand-off never runs under
            // m_newestMutex.
            lock.unlock();
            toGui(
                [self] {
                    if (self) {
                        self->takeNewestClients();
                    }
                },
                0);
            return;
        }
        toGui(
            [self, type, event] {
                if (VnCcShare* listener = self ? self->listenerOf<VnCcShare>(type) : nullptr) {
                    listener->deliver(event);
                }
            },
            data.size());
    }
}

void VnClientCommChannel::onResponse(Protocol::ClientComm::ResponseMessage message) {
    const quint16 id = message.requestId;
    const QByteArray data = toByteArray(message.data);
    const QPointer<VnClientCommChannel> self(this);
    toGui(
        [self, id, data] {
            // takeCallback() removes the entry, so a repeated answer for the same id finds
            // nothing. A destroyed callback yields null, and then no signal is sent.
            if (const QPointer<VnClientCommCallback> callback = self ? self->takeCallback(id) : nullptr) {
                emit callback->gotResponse(id, data);
            }
        },
        data.size());
}

void VnClientCommChannel::onNack(Protocol::ClientComm::NackMessage message) {
    const quint16 id = message.requestId;
    const QString status = fromUtf8(message.status);
    const QPointer<VnClientCommChannel> self(this);
    toGui(
        [self, id, status] {
            if (const QPointer<VnClientCommCallback> callback = self ? self->takeCallback(id) : nullptr) {
                emit callback->gotNack(id, status);
            }
        },
        2 * qint64(status.size()));
}

// ---- GUI thread ----------------------------------------------------------------------------------------

template <typename T>
T* VnClientCommChannel::listenerOf(const QString& type) const {
    // Yields null when no listener exists for the type, or when it is of another class.
    return qobject_cast<T*>(listener(type));
}

void VnClientCommChannel::enableTypes(const QStringList& types) {
    for (const QString& type : types) {
        VnClientCommType* created = nullptr;
        // Unknown types create no listener but still announce typeEnabled.
        if (type == VnConstants::UrlTypeName) {
            created = new VnCcUrl(this);
        } else if (type == VnConstants::NotifyTypeName) {
            created = new VnCcNotify(this);
        } else if (type == VnConstants::ShareTypeName) {
            created = new VnCcShare(this);
        }
        if (created) {
            // The old listener holds nothing the session needs: limits, queues and boxes are the session's.
            QPointer<VnClientCommType>& slot = m_listeners[type];
            // A repeat offer replaces the listener. Deleting the old one is harmless because the
            // session keeps all queues and limits.
            delete slot.data();
            slot = created;
        }
        emit typeEnabled(type);
    }
}

void VnClientCommChannel::offerTaken(quint64 offer) {
    QMutexLocker lock(&m_newestMutex);
    // Only the matching offer is cleared; a newer one recorded meanwhile keeps waiting.
    if (m_offerWaiting && m_offerWaiting->first == offer) {
        m_offerWaiting.reset();
    }
}

void VnClientCommChannel::takeNewestClients() {
    VnCcShare::Event event;
    event.kind = VnCcShare::Event::Kind::Clients;
    {
        QMutexLocker lock(&m_newestMutex);
        // Nothing waiting means an earlier step already delivered the newest list.
        if (!m_newestClients) {
            return;
        }
        // The list is moved out under the lock and delivered outside it, so the network thread can
        // store the next list meanwhile.
        event.clients = std::move(*m_newestClients);
        m_newestClients.reset();
    }
    if (VnCcShare* listener = listenerOf<VnCcShare>(VnConstants::ShareTypeName)) {
        listener->deliver(event);
    }
}

// Returns null both for an unknown id and for a callback its requester has already destroyed.
QPointer<VnClientCommCallback> VnClientCommChannel::takeCallback(quint16 id) {
    const auto it = m_pendingCallbacks.find(id);
    if (it == m_pendingCallbacks.end()) {
        return {};
    }
    QPointer<VnClientCommCallback> callback = it->second;
    m_pendingCallbacks.erase(it);
    return callback;
}
