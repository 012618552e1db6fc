#pragma once

// The connection's side of the surfaces: it turns every surface message into a queued command,
// decodes the tiles of each update on its own thread pool into one composed image per message, keeps
// the progressive tile cache, and applies the queued commands at frame end. The connection owns one
// and calls it from its surface-message handlers, all on the network thread.
//
// The pipeline keeps its own record of every surface's size as the queued commands will leave it,
// so that it can refuse oversized surfaces and keep each composed image inside its target. That record
// is exact as long as the surface map handed to applyCommands starts empty and changes only there.

#include "viewer/engine/surfaces/Rfx7TileCache.h"
#include "viewer/engine/surfaces/SurfaceCommands.h"
#include "viewer/engine/surfaces/VnDecoderRunnables.h"
#include "viewer/engine/surfaces/VnWorkTeam.h"
#include "viewer/protocol/Types.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class VnSurfacePipeline : public QObject {
    Q_OBJECT

public:
    // The pixels of every surface (queued or applied) at most; more ends the session. One surface is at
    // most MaxSurfaceSide on a side and holds at most all of MaxSurfaceBytes (16384x8192, a wall of
    // 3x3 4K screens and more), so a size that passes the side check but not the total of an empty
    // session is refused as too large.
    static constexpr int MaxSurfaceSide = 16384;
    static constexpr qint64 MaxSurfaceBytes = qint64(512) << 20;
    // What the session's pictures hold at most: the surfaces, the progressive tile cache, and the images
    // decoded, composed and queued but not yet applied. Queued images are applied early to stay within
    // it; a tile cache or an image that cannot fit beside the surfaces ends the session.
    static constexpr qint64 MaxSessionBytes = qint64(1) << 30;
    // Frame ends acknowledged together at most (see frameEnd).
    static constexpr int MaxDeferredFrames = 65536;
    // Decoded pixels waiting in finished jobs of one update, beyond which dispatch waits.
    static constexpr qint64 MaxDecodedBytesInFlight = qint64(64) << 20;
    // The composed image of the tiles of one update at most; larger updates are decoded, composed and
    // queued in parts, in message order. An image tile larger than this is queued as it was decoded.
    static constexpr qint64 MaxComposedBytes = qint64(64) << 20;
    // RFX7 tiles of one part at most: what the tile cache may grow by before the budget is checked again.
    static constexpr int MaxPartTiles = 1024;
    // Queued commands are applied early, without waiting for frame end, beyond either of these.
    static constexpr qint64 MaxPendingImageBytes = qint64(256) << 20;
    static constexpr int MaxPendingCommands = 65536;
    // A message whose region would take more rects than this, or more work (rects produced and
    // consumed) than MaxRegionWork to compute, ends the session: crossing strips of a few kilobytes
    // would otherwise unite into millions of rects.
    static constexpr qint64 MaxRegionRects = qint64(1) << 20;
    static constexpr qint64 MaxRegionWork = qint64(1) << 25;

    explicit VnSurfacePipeline(QObject* parent = nullptr);
    ~VnSurfacePipeline() override;

    QThreadPool* decodePool() { return &m_decodePool; }
    // The pool's threads at work on tile jobs, and on other short parallel work of the session.
    VnWorkTeam* decodeTeam() { return &m_decodeTeam; }
    // Tile jobs of one update queued, running or finished but not yet composed, at most.
    int maxJobsInFlight() const;

    void setNegotiatedCodecs(const QSet<Protocol::Byte>& codecs) { m_negotiated = codecs; }
    const QSet<Protocol::Byte>& negotiatedCodecs() const { return m_negotiated; }
    // Image reader format per image codec id; a codec without a name is refused.
    void setCodecFormatNames(const QMap<Protocol::Byte, QByteArray>& names) { m_formatNames = names; }
    static QMap<Protocol::Byte, QByteArray> defaultCodecFormatNames();

    // The session is over: surface messages that still come are dropped, and an update being decoded
    // stops after the tiles already started. Also when the thread handling them is asked to stop.
    // Called from any thread.
    void stop() { m_stopRequested = true; }

    // With ignoreFrame set, every copy and update asks to be applied at once (frameEndRequested).
    // Written from any thread.
    void setIgnoreFrame(bool ignore) { m_ignoreFrame = ignore; }
    bool ignoreFrame() const { return m_ignoreFrame; }

    // A frame's commands are applied and the frame acknowledged (acknowledgeFrame) once the messages
    // the connection has already received are handled, or before the next update is decoded: a
    // server that sends faster than frames are applied gets them applied together, so that surfaces
    // created and destroyed, or resized again and again, cost nothing in between. Frames are
    // acknowledged in order, each after its commands were applied.
    void frameEnd(std::uint16_t frameId);
    // Applies and acknowledges the frames ended so far.
    void flushFrames();

    // Surface message handlers.
    void surfaceCreate(std::uint32_t surfaceId, std::uint16_t width, std::uint16_t height);
    void surfaceDestroy(std::uint32_t surfaceId);
    void surfaceResize(std::uint32_t surfaceId, std::uint16_t width, std::uint16_t height);
    void surfaceCopy(std::uint32_t sourceId, const Protocol::RectList& rects, std::uint32_t destinationId,
                     Protocol::Offset offset);
    void rfx7Update(std::uint32_t surfaceId, const Protocol::QuantSet& quantY,
                    const Protocol::QuantSet& quantCb, const Protocol::QuantSet& quantCr,
                    const Protocol::RectList& rects, Protocol::TileList tiles, bool progressive);
    void imageCodecUpdate(Protocol::Byte codecId, std::uint32_t surfaceId, const Protocol::RectList& rects,
                          Protocol::TileList tiles);

    // Applies every queued command in order to surfaces, appending their change records to changes;
    // false when nothing was queued.
    bool applyCommands(Surface::SurfaceMap& surfaces, Surface::CommandList& changes);
    const Surface::CommandList& pendingCommands() const { return m_pending; }

    void pruneTileCache(std::uint32_t surfaceId, int width, int height);
    Rfx7PackedTileEntry& tileCacheEntry(std::uint32_t surfaceId, std::int16_t x, std::int16_t y);
    const Rfx7TileCache& tileCache() const { return m_tileCache; }
    // Every surface's size as the queued commands will leave it.
    const std::map<std::uint32_t, QSize>& queuedSurfaceSizes() const { return m_sizes; }

    // The union of the rects, built pairwise so that many rects stay cheap. A union beyond
    // MaxRegionRects, or costing more than MaxRegionWork, is refused: *ok is false and the region empty.
    static QRegion regionFromRects(const Protocol::RectList& rects, bool* ok = nullptr);

signals:
    // The queued commands should be applied now (ignoreFrame, too much is queued, or frames ended).
    void frameEndRequested();
    // The frame's commands have been applied.
    void acknowledgeFrame(std::uint16_t frameId);
    // The server sent something the session cannot go on with; nothing more is handled afterwards.
    void failed(QString message, uchar level);

private:
    enum class TileKind { Rfx7, Image };
    struct UpdateTarget;
    class ComposedBuffers;

    // What the latest queued command about a surface is, while it can still be merged or dropped.
    enum class Latest { NewSurface, Resize, Other };
    struct LatestCommand {
        Surface::CommandList::iterator command;
        Latest kind;
    };

    bool stopping() const;
    bool checkSurfaceSize(std::uint32_t surfaceId, int width, int height);
    bool reserveSurfaceBytes(std::uint32_t surfaceId, qint64 oldBytes, qint64 newBytes);
    // Surfaces and tile cache: what the session holds between updates.
    qint64 heldBytes() const;
    // Makes room for `bytes` more of work in flight beside what is held, applying the queued images
    // first when they are in the way; false (and the session ends) when it cannot fit.
    bool makeRoomFor(qint64 bytes);
    void fail(const QString& message);
    void queue(Surface::CommandPtr command);
    // The command just queued is the latest about the surface.
    void noteLatest(std::uint32_t surfaceId, Latest kind);
    // Notes that the next command queued draws on the surface; returns the size of the pixels of its
    // own the surface will need then (invalid when it has them, or its create makes them).
    QSize drawOn(std::uint32_t surfaceId, bool replacesAll);
    void requestApply();
    void afterQueueingPaint();
    void queueUpdate(std::uint32_t surfaceId, const UpdateTarget& target, const QRegion& painted);
    bool prepareTarget(std::uint32_t surfaceId, QRegion region, UpdateTarget& target) const;
    void allocateImage(UpdateTarget& target, const QRect& tileBounds) const;

    QThreadPool m_decodePool;
    VnWorkTeam m_decodeTeam{m_decodePool};
    // Finished tile jobs of the latest RFX7 update, destroyed while the next one's tiles decode.
    VnSpentJobs m_spentJobs;
    // Shared with the composed images, which give their pixels back when the last copy goes.
    std::shared_ptr<ComposedBuffers> m_composedBuffers;
    QSet<Protocol::Byte> m_negotiated;
    QMap<Protocol::Byte, QByteArray> m_formatNames;
    std::atomic<bool> m_ignoreFrame{false};
    std::atomic<bool> m_stopRequested{false};
    bool m_failed = false;

    Surface::CommandList m_pending;
    qint64 m_pendingImageBytes = 0;
    std::unordered_map<std::uint32_t, LatestCommand> m_latest;
    // Surfaces the queued commands will have drawn on.
    std::unordered_set<std::uint32_t> m_drawn;
    std::vector<std::uint16_t> m_deferredAcks;
    bool m_flushPosted = false;
    // The black that new and grown surfaces read until something is drawn on them.
    std::shared_ptr<Surface::BlackPixels> m_black;
    Rfx7TileCache m_tileCache;

    // Every surface's size as the queued commands will leave it, and their bytes in all.
    std::map<std::uint32_t, QSize> m_sizes;
    qint64 m_surfaceBytes = 0;
};
