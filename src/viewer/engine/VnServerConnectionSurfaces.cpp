// Surface messages of VnServerConnection: each is handed, in arrival order, to the surface pipeline on
// the connection's surface thread, which turns it into a queued surface command (updates after their
// tiles are decoded on the decode pool) and applies the commands at frame end. The network thread
// meanwhile goes on reading.

#include "viewer/engine/VnServerConnection.h"

#include <QLoggingCategory>

#include <algorithm>
#include <climits>

Q_DECLARE_LOGGING_CATEGORY(lcConnection)

namespace {

qint64 tileBytes(const Protocol::TileList& tiles) {
    qint64 bytes = 0;
    for (const Protocol::Tile& tile : tiles) {
        bytes += qint64(tile.data.size()) + qint64(sizeof(Protocol::Tile));
    }
    return bytes;
}

// What the tiles decode to: a whole tile each for RFX7, the size its header declares for an image
// (nothing for one that cannot be read, which is not decoded).
qint64 rfx7Work(const Protocol::TileList& tiles) {
    return qint64(tiles.size()) * kRfx7TileSize * kRfx7TileSize * 4;
}

qint64 imageWork(const Protocol::TileList& tiles, const QByteArray& format) {
    qint64 work = 0;
    if (format.isEmpty()) {
        return work; // a codec without a format is refused, nothing decoded
    }
    for (const Protocol::Tile& tile : tiles) {
        const QSize size = VnImageDecoderRunnable::declaredSize(
            QByteArray::fromRawData(reinterpret_cast<const char*>(tile.data.data()),
                                    int(std::min<std::size_t>(tile.data.size(), INT_MAX))),
            format);
        if (size.isValid()) {
            work += qint64(size.width()) * size.height() * 4;
        }
    }
    return work;
}

qint64 rectBytes(const Protocol::RectList& rects) {
    return qint64(rects.size() * sizeof(Protocol::Rect));
}

} // namespace

void VnServerConnection::setUpSurfaces() {
    m_surfaceWorker = std::make_unique<VnSurfaceWorker>();
    m_surfaces = m_surfaceWorker->pipeline();
    m_surfaceLink->connection = this;
    // All on the surface thread, while a surface message is handled; through the link, since the
    // connection does not wait for that thread when it goes.
    const std::shared_ptr<SurfaceLink> link = m_surfaceLink;
    connect(
        m_surfaces, &VnSurfacePipeline::frameEndRequested, m_surfaces,
        [link] {
            QMutexLocker lock(&link->mutex);
            if (link->connection)
                emit link->connection->gotFrameEnd();
        },
        Qt::DirectConnection);
    connect(
        m_surfaces, &VnSurfacePipeline::acknowledgeFrame, m_surfaces,
        [link](std::uint16_t frameId) {
            QMutexLocker lock(&link->mutex);
            if (link->connection)
                link->connection->sendFrameAck(frameId);
        },
        Qt::DirectConnection);
    connect(
        m_surfaces, &VnSurfacePipeline::failed, m_surfaces,
        [link](const QString& message, uchar level) {
            QMutexLocker lock(&link->mutex);
            if (link->connection)
                link->connection->reportError(message.toStdString(), level);
        },
        Qt::DirectConnection);
    // Once the session is over nothing more of it is worth decoding.
    connect(
        this, &VnServerConnection::finished, this, [this] { stopSurfaceWork(); }, Qt::DirectConnection);
}

void VnServerConnection::stopSurfaceWork() {
    m_surfaceWorker->stop();
}

void VnServerConnection::stopSurfaces() {
    // Before anything of the connection goes: from now on the surface thread reaches nothing of it (a
    // call it is in finishes first: a frame's apply, which stops between commands, or a send). The
    // thread is not waited for; it ends the decode it is in and then deletes itself.
    m_surfaceWorker->stop();
    {
        QMutexLocker lock(&m_surfaceLink->mutex);
        m_surfaceLink->connection = nullptr;
    }
    m_surfaceWorker.reset();
    m_surfaces = nullptr;
}

template <typename F>
void VnServerConnection::toSurfaces(qint64 bytes, qint64 work, F&& handle) {
    if (work > VnSurfaceWorker::MaxMessageWork) {
        qCWarning(lcConnection) << "A surface message decodes to" << work << "bytes";
        error(tr("The server sent more image data in one update than the viewer decodes at once.").toStdString(),
              Protocol::ErrorLevel::Protocol);
        return;
    }
    if (!m_surfaceWorker->post(bytes, work, std::forward<F>(handle))) {
        qCWarning(lcConnection) << "Surface messages of more than" << VnSurfaceWorker::MaxWaitingBytes
                                << "bytes, or decoding to more than" << VnSurfaceWorker::MaxWaitingWork
                                << "bytes, wait to be handled";
        error(VnHandoff::overflowText().toStdString(), Protocol::ErrorLevel::Protocol);
    }
}

bool VnServerConnection::applyCommands(Surface::SurfaceMap& surfaces, Surface::CommandList& changes) {
    return m_surfaces->applyCommands(surfaces, changes);
}

void VnServerConnection::onSurfaceFrameEnd(std::uint16_t frameId) {
    // Applied and acknowledged once what has been received so far is handled.
    toSurfaces(0, 0, [frameId](VnSurfacePipeline& p) { p.frameEnd(frameId); });
}

void VnServerConnection::onSurfaceCreate(std::uint32_t surfaceId, std::uint16_t width, std::uint16_t height) {
    toSurfaces(0, 0, [=](VnSurfacePipeline& p) { p.surfaceCreate(surfaceId, width, height); });
}

void VnServerConnection::onSurfaceDestroy(std::uint32_t surfaceId) {
    toSurfaces(0, 0, [=](VnSurfacePipeline& p) { p.surfaceDestroy(surfaceId); });
}

void VnServerConnection::onSurfaceResize(std::uint32_t surfaceId, std::uint16_t width, std::uint16_t height) {
    toSurfaces(0, 0, [=](VnSurfacePipeline& p) { p.surfaceResize(surfaceId, width, height); });
}

void VnServerConnection::onSurfaceCopy(std::uint32_t sourceId, Protocol::RectList rects,
                                       std::uint32_t destinationId, Protocol::Offset offset) {
    const qint64 bytes = rectBytes(rects);
    toSurfaces(bytes, 0, [=, rects = std::move(rects)](VnSurfacePipeline& p) {
        p.surfaceCopy(sourceId, rects, destinationId, offset);
    });
}

void VnServerConnection::onRfx7Update(std::uint32_t surfaceId, Protocol::QuantSet quantY,
                                      Protocol::QuantSet quantCb, Protocol::QuantSet quantCr,
                                      Protocol::RectList rects, Protocol::TileList tiles, bool progressive) {
    const qint64 bytes = rectBytes(rects) + tileBytes(tiles);
    toSurfaces(bytes, rfx7Work(tiles), [=, codecs = m_negotiatedCodecs, rects = std::move(rects),
                       tiles = std::move(tiles)](VnSurfacePipeline& p) mutable {
        p.setNegotiatedCodecs(codecs);
        p.rfx7Update(surfaceId, quantY, quantCb, quantCr, rects, std::move(tiles), progressive);
    });
}

void VnServerConnection::onImageCodecUpdate(std::uint8_t codecId, std::uint32_t surfaceId,
                                            Protocol::RectList rects, Protocol::TileList tiles) {
    const qint64 bytes = rectBytes(rects) + tileBytes(tiles);
    const qint64 work = imageWork(tiles, m_codecFormatNames.value(codecId));
    toSurfaces(bytes, work, [=, codecs = m_negotiatedCodecs, names = m_codecFormatNames, rects = std::move(rects),
                       tiles = std::move(tiles)](VnSurfacePipeline& p) mutable {
        p.setNegotiatedCodecs(codecs);
        p.setCodecFormatNames(names);
        p.imageCodecUpdate(codecId, surfaceId, rects, std::move(tiles));
    });
}
