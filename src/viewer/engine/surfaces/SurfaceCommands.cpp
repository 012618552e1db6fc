#include "viewer/engine/surfaces/SurfaceCommands.h"

#include <QDebug>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace Surface {

namespace {

constexpr int BlockSize = 128;

std::shared_ptr<QImage> findSurface(const SurfaceMap& surfaces, SurfaceId id) {
    auto it = surfaces.find(id);
    return it == surfaces.end() ? nullptr : it->second;
}

// A black image of the given size, or a null image when it cannot be allocated.
QImage blackImage(QSize size, QImage::Format format) {
    QImage image(size, format);
    if (!image.isNull()) {
        image.fill(Qt::black);
    }
    return image;
}

// Moves the pixels of rect by offset within a 32-bit image; both rect and its destination lie inside.
void scrollRect(QImage& image, const QRect& rect, QPoint offset) {
    uchar* bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    const size_t rowBytes = size_t(rect.width()) * 4;
    auto moveRow = [&](int y) {
        std::memmove(bits + qsizetype(y + offset.y()) * stride + qsizetype(rect.x() + offset.x()) * 4,
                     bits + qsizetype(y) * stride + qsizetype(rect.x()) * 4, rowBytes);
    };
    if (offset.y() > 0) {
        for (int y = rect.bottom(); y >= rect.top(); --y) {
            moveRow(y);
        }
    } else {
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            moveRow(y);
        }
    }
}

} // namespace

// ---- shared black -------------------------------------------------------------------------------------

namespace {

// The start of every live buffer of black pixels, to tell the images that still read one. Never
// destroyed: buffers may outlive every other static.
std::mutex registryMutex;
std::set<const void*>& registry() {
    static auto* starts = new std::set<const void*>;
    return *starts;
}

// Images of 32 bits a pixel only.
bool blackIsShareable(QImage::Format format) {
    return format == QImage::Format_ARGB32 || format == QImage::Format_RGB32;
}

} // namespace

struct BlackPixels::Buffer {
    explicit Buffer(std::size_t size)
        : bits(std::aligned_alloc(64, (size + 63) / 64 * 64))
        , bytes(size) {
        if (!bits) {
            return;
        }
        std::fill_n(static_cast<quint32*>(bits), bytes / 4, quint32(0xFF000000u));
        std::lock_guard<std::mutex> lock(registryMutex);
        registry().insert(bits);
    }
    ~Buffer() {
        if (bits) {
            {
                std::lock_guard<std::mutex> lock(registryMutex);
                registry().erase(bits);
            }
            std::free(bits);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* bits;
    std::size_t bytes;
};

BlackPixels::BlackPixels(std::size_t maxBytes)
    : m_maxBytes(maxBytes) {}

BlackPixels::~BlackPixels() = default;

QImage BlackPixels::image(QSize size, QImage::Format format) {
    if (size.isEmpty() || !blackIsShareable(format)) {
        return QImage();
    }
    const std::size_t bytes = std::size_t(size.width()) * std::size_t(size.height()) * 4;
    std::shared_ptr<Buffer> buffer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        buffer = m_current.lock();
        if (!buffer || buffer->bytes < bytes) {
            // Grown by half again at least, so that surfaces growing a little at a time cost few fills.
            const std::size_t current = buffer ? buffer->bytes : 0;
            const std::size_t grown =
                std::min(std::max(bytes, current + current / 2), std::max(bytes, m_maxBytes));
            buffer = std::make_shared<Buffer>(grown / 4 * 4);
            if (!buffer->bits) {
                return QImage();
            }
            m_current = buffer;
            m_kept = buffer->bytes <= KeptBytes ? buffer : nullptr;
        }
    }
    auto* holder = new std::shared_ptr<Buffer>(std::move(buffer));
    return QImage(
        static_cast<const uchar*>((*holder)->bits), size.width(), size.height(), size.width() * 4, format,
        [](void* info) { delete static_cast<std::shared_ptr<Buffer>*>(info); }, holder);
}

bool BlackPixels::isShared(const QImage& image) {
    if (image.isNull()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    return registry().count(image.constBits()) != 0;
}

// ---- commands -----------------------------------------------------------------------------------------

namespace {

// A black surface of the size: shared black from `black` when given, otherwise (and for formats that
// cannot share) pixels of its own. A null image for an empty size or when memory runs out.
QImage newSurface(const std::shared_ptr<BlackPixels>& black, QSize size, QImage::Format format) {
    if (size.isEmpty()) {
        return QImage();
    }
    QImage image = black ? black->image(size, format) : QImage();
    return image.isNull() ? blackImage(size, format) : image;
}

// Gives a surface that reads shared black pixels of its own before something is drawn on it: the
// prepared ones when they fit, else filled now rather than copied from the shared ones.
bool ownPixels(QImage& surface, QImage& prepared) {
    if (BlackPixels::isShared(surface)) {
        QImage own = prepared.size() == surface.size() && prepared.format() == surface.format()
                         ? std::exchange(prepared, QImage())
                         : blackImage(surface.size(), surface.format());
        if (own.isNull()) {
            return false;
        }
        surface = std::move(own);
    }
    prepared = QImage();
    return true;
}

qint64 bytesOf(const QImage& image) {
    return image.isNull() ? 0 : qint64(image.sizeInBytes());
}

// Black pixels of the size made in advance; none when they are already there.
qint64 prepareBlack(QImage& prepared, QSize size, QImage::Format format) {
    if (size.isEmpty() || !prepared.isNull()) {
        return 0;
    }
    prepared = blackImage(size, format);
    return bytesOf(prepared);
}

} // namespace

CommandBase::~CommandBase() = default;

qint64 CommandBase::prepare() {
    return 0;
}

qint64 CreateCommand::prepare() {
    return black ? 0 : prepareBlack(prepared, size, format);
}

qint64 ResizeCommand::prepare() {
    return ownPixels && size.width() >= 1 && size.height() >= 1
               ? prepareBlack(prepared, size, QImage::Format_ARGB32)
               : 0;
}

qint64 CopyCommand::prepare() {
    return prepareBlack(prepared, ownPixelsOf, QImage::Format_ARGB32);
}

qint64 UpdateCommand::prepare() {
    return prepareBlack(prepared, ownPixelsOf, QImage::Format_ARGB32);
}

CreateCommand::CreateCommand(SurfaceId id, QSize size, QImage::Format format,
                             std::shared_ptr<BlackPixels> black)
    : id(id)
    , size(size)
    , format(format)
    , black(std::move(black)) {}

bool CreateCommand::apply(SurfaceMap& surfaces, CommandList& changes) {
    if (surfaces.count(id) != 0) {
        return false;
    }
    // A surface without pixels is a null image until it is resized; only a failed allocation fails.
    QImage image = prepared.size() == size && prepared.format() == format ? std::exchange(prepared, QImage())
                                                                          : newSurface(black, size, format);
    if (image.isNull() && !size.isEmpty()) {
        return false;
    }
    surfaces.emplace(id, std::make_shared<QImage>(std::move(image)));
    changes.push_back(std::make_shared<CreateCommand>(id, size, format));
    return true;
}

DestroyCommand::DestroyCommand(SurfaceId id)
    : id(id) {}

bool DestroyCommand::apply(SurfaceMap& surfaces, CommandList& changes) {
    if (surfaces.erase(id) == 0) {
        return false;
    }
    changes.push_back(std::make_shared<DestroyCommand>(id));
    return true;
}

ResizeCommand::ResizeCommand(SurfaceId id, QSize size, std::shared_ptr<BlackPixels> black)
    : id(id)
    , size(size)
    , black(std::move(black)) {}

bool ResizeCommand::apply(SurfaceMap& surfaces, CommandList& changes) {
    auto it = surfaces.find(id);
    if (it == surfaces.end() || size.width() < 1 || size.height() < 1) {
        return false;
    }
    const QImage& old = *it->second;
    const QRect keep =
        QRect(QPoint(), kept.isValid() ? kept : old.size()) & old.rect() & QRect(QPoint(), size);
    // Black stays black without a copy of it; drawn pixels go into pixels of its own at once.
    const bool keepsPixels = !keep.isEmpty() && !BlackPixels::isShared(old);
    // A surface created without pixels has no format of its own yet.
    const QImage::Format format = old.isNull() ? QImage::Format_ARGB32 : old.format();
    QImage image = keepsPixels && prepared.size() == size && prepared.format() == format
                       ? std::exchange(prepared, QImage())
                       : newSurface(keepsPixels ? nullptr : black, size, format);
    prepared = QImage();
    if (image.isNull()) {
        return false;
    }
    if (keepsPixels) {
        QPainter painter(&image);
        // Source keeps the old pixels' alpha instead of blending them onto the black fill.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(keep.topLeft(), old, keep);
    }
    it->second = std::make_shared<QImage>(std::move(image));
    changes.push_back(std::make_shared<ResizeCommand>(id, size));
    return true;
}

CopyCommand::CopyCommand(SurfaceId sourceId, QRegion sourceRegion, SurfaceId destinationId, QPoint offset)
    : sourceId(sourceId)
    , sourceRegion(std::move(sourceRegion))
    , destinationId(destinationId)
    , offset(offset) {}

bool CopyCommand::apply(SurfaceMap& surfaces, CommandList& changes) {
    std::shared_ptr<QImage> source = findSurface(surfaces, sourceId);
    if (!source) {
        return false;
    }
    const QRect sourceBounds = sourceRegion.boundingRect();
    if (!source->rect().contains(sourceBounds)) {
        qWarning() << sourceBounds << "outside of source image rect" << source->rect();
        return false;
    }
    std::shared_ptr<QImage> destination = findSurface(surfaces, destinationId);
    if (!destination) {
        return false;
    }
    const QRegion destinationRegion = sourceRegion.translated(offset);
    if (!destination->rect().contains(destinationRegion.boundingRect())) {
        qWarning() << destinationRegion.boundingRect() << "outside of destination image rect"
                   << destination->rect();
        return false;
    }

    if (!ownPixels(*destination, prepared)) {
        return false;
    }
    const bool overlapping = source == destination && sourceRegion.intersects(destinationRegion);
    if (overlapping && sourceRegion.rectCount() == 1 && source->depth() == 32) {
        // One rect scrolled inside its surface: move the rows in an order that reads each row before
        // it is overwritten.
        scrollRect(*destination, sourceBounds, offset);
    } else {
        // Otherwise overlapping rects read from a snapshot, so rects painted first cannot feed later ones.
        QImage snapshot;
        const QImage* from = source.get();
        QPoint fromOrigin;
        if (overlapping) {
            snapshot = source->copy(sourceBounds);
            from = &snapshot;
            fromOrigin = sourceBounds.topLeft();
        }
        QPainter painter(destination.get());
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : sourceRegion) {
            painter.drawImage(r.translated(offset), *from, r.translated(-fromOrigin));
        }
    }
    // A new image object for the source: holders of the previous one keep what they saw.
    surfaces[sourceId] = std::make_shared<QImage>(*surfaces[sourceId]);
    changes.push_back(std::make_shared<CopyCommand>(sourceId, sourceRegion, destinationId, offset));
    return true;
}

UpdateCommand::UpdateCommand(SurfaceId id, std::shared_ptr<QImage> image, QRegion region, QPoint offset)
    : id(id)
    , image(std::move(image))
    , region(std::move(region))
    , offset(offset) {}

bool UpdateCommand::apply(SurfaceMap& surfaces, CommandList& changes) {
    if (region.isEmpty()) {
        return true;
    }
    std::shared_ptr<QImage> surface = findSurface(surfaces, id);
    if (!surface) {
        return false;
    }
    if (image && image->size() == surface->size() && image->format() == surface->format() &&
        offset.isNull() && region.rectCount() == 1 && region.boundingRect() == surface->rect()) {
        // The image replaces the whole surface: share its pixels instead of copying them. The surface
        // keeps its image object, so change records still waiting for the windows hold no old pixels.
        *surface = *image;
    } else if (image && !image->isNull()) {
        if (!ownPixels(*surface, prepared)) {
            return false;
        }
        QPainter painter(surface.get());
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        paintRegion(painter, region, *image, offset);
    }
    changes.push_back(std::make_shared<UpdateCommand>(id, surface, region, QPoint()));
    return true;
}

void paintRegion(QPainter& painter, const QRegion& region, const QImage& image, QPoint offset) {
    // The region's rects cut along the block grid give the same pieces as intersecting the region
    // with every block, without walking empty blocks or the whole region once per block; the pieces
    // are then drawn block by block, top to bottom, left to right.
    auto floorToBlock = [](int v) {
        return v >= 0 ? v / BlockSize * BlockSize : -((-v + BlockSize - 1) / BlockSize) * BlockSize;
    };
    struct Piece {
        int blockY;
        int blockX;
        QRect rect;
    };
    std::vector<Piece> pieces;
    for (const QRect& r : region) {
        for (int y = floorToBlock(r.top()); y <= r.bottom(); y += BlockSize) {
            for (int x = floorToBlock(r.left()); x <= r.right(); x += BlockSize) {
                pieces.push_back({y, x, r & QRect(x, y, BlockSize, BlockSize)});
            }
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.blockY != b.blockY ? a.blockY < b.blockY : a.blockX < b.blockX;
    });
    for (const Piece& piece : pieces) {
        painter.drawImage(piece.rect, image, piece.rect.translated(offset));
    }
}

void ChangeQueue::append(CommandList& changes) {
    for (const CommandPtr& change : changes) {
        if (auto* create = dynamic_cast<CreateCommand*>(change.get())) {
            add(create->id, change);
        } else if (auto* resize = dynamic_cast<ResizeCommand*>(change.get())) {
            add(resize->id, change);
        } else if (auto* destroy = dynamic_cast<DestroyCommand*>(change.get())) {
            add(destroy->id, change);
        } else if (auto* copy = dynamic_cast<CopyCommand*>(change.get())) {
            addContent(copy->destinationId, copy->sourceRegion.translated(copy->offset));
        } else if (auto* update = dynamic_cast<UpdateCommand*>(change.get())) {
            addContent(update->id, update->region);
        }
    }
    changes.clear();
}

CommandList ChangeQueue::take() {
    m_entries.clear();
    return std::exchange(m_list, {});
}

void ChangeQueue::add(SurfaceId id, const CommandPtr& change) {
    Entry& entry = m_entries[id];
    if (dynamic_cast<DestroyCommand*>(change.get())) {
        if (entry.hasShape && dynamic_cast<CreateCommand*>(entry.shape->get())) {
            // Created since the windows last heard: for them it never was, nor anything drawn on it.
            if (entry.hasContent) {
                m_list.erase(entry.content);
            }
            m_list.erase(entry.shape);
            entry.hasContent = false;
            entry.hasShape = false;
            if (!entry.hasDestroy) {
                m_entries.erase(id);
            }
            return;
        }
        // A surface the windows know: what waits for it is told, then that it went.
        entry.hasContent = false;
        entry.hasShape = false;
        entry.destroy = m_list.insert(m_list.end(), change);
        entry.hasDestroy = true;
        return;
    }
    if (auto* resize = dynamic_cast<ResizeCommand*>(change.get()); resize && entry.hasShape) {
        // The newest size replaces the one waiting, create or resize.
        if (auto* created = dynamic_cast<CreateCommand*>(entry.shape->get())) {
            *entry.shape = std::make_shared<CreateCommand>(created->id, resize->size, created->format);
        } else {
            *entry.shape = std::make_shared<ResizeCommand>(id, resize->size);
        }
        return;
    }
    entry.shape = m_list.insert(m_list.end(), change);
    entry.hasShape = true;
}

void ChangeQueue::addContent(SurfaceId id, const QRegion& region) {
    if (region.isEmpty()) {
        return;
    }
    Entry& entry = m_entries[id];
    if (!entry.hasContent) {
        entry.content = m_list.insert(m_list.end(), std::make_shared<UpdateCommand>(id, nullptr, region, QPoint()));
        entry.hasContent = true;
        return;
    }
    auto& update = static_cast<UpdateCommand&>(**entry.content);
    QRegion united = update.region.united(region);
    if (united.rectCount() > MaxRegionRects) {
        united = QRegion(united.boundingRect());
    }
    update.region = std::move(united);
}

} // namespace Surface
