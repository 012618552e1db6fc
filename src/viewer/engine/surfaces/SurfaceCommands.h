#pragma once

// Surfaces and the commands that change them. The connection queues one command per surface
// message; at frame end the commands are applied in order to the session's surface map, and each
// one that succeeds appends a change record from which the controller tells the windows what changed.

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

class QPainter;

namespace Surface {

using SurfaceId = std::uint32_t;
using SurfaceMap = std::map<SurfaceId, std::shared_ptr<QImage>>;

// The black of surfaces nothing has drawn on yet. They all read one shared buffer through images that
// get pixels of their own (Qt copies read-only pixels on the first write) when something is drawn on
// them, so that creating, resizing and destroying surfaces costs no memory of their size until then.
// The buffer grows to the largest surface asked for; it goes with the last image that reads it, unless
// it is small enough to be kept for the next one. Images made from it may go on any thread.
class BlackPixels {
public:
    // A buffer of up to this many bytes is kept while no image reads it: a desktop of 2560x1440.
    static constexpr std::size_t KeptBytes = std::size_t(16) << 20;

    // The buffer grows at most to maxBytes beyond what the largest surface needs.
    explicit BlackPixels(std::size_t maxBytes = std::size_t(1) << 30);
    ~BlackPixels();

    BlackPixels(const BlackPixels&) = delete;
    BlackPixels& operator=(const BlackPixels&) = delete;

    // A black image of the size over the shared pixels; a null image for an empty size, for a format
    // that is not 32 bits a pixel, or when memory runs out.
    QImage image(QSize size, QImage::Format format);

    // Whether the image reads shared black pixels, nothing having drawn on it.
    static bool isShared(const QImage& image);

private:
    struct Buffer;
    std::size_t m_maxBytes;
    std::mutex m_mutex;
    std::weak_ptr<Buffer> m_current;
    std::shared_ptr<Buffer> m_kept; // m_current, when it is small
};

class CommandBase;
using CommandPtr = std::shared_ptr<CommandBase>;
using CommandList = std::list<CommandPtr>;

class CommandBase {
public:
    virtual ~CommandBase();
    // Changes the surfaces; on success appends a change record to changes and returns true.
    virtual bool apply(SurfaceMap& surfaces, CommandList& changes) = 0;
    // Makes, before the surfaces are locked for apply, the black pixels apply will fill a surface with
    // (see the commands' ownPixels); returns their bytes.
    virtual qint64 prepare();
};

// A new surface reads black from `black` until something is drawn on it; without one it is filled
// black at once.
class CreateCommand : public CommandBase {
public:
    CreateCommand(SurfaceId id, QSize size, QImage::Format format = QImage::Format_ARGB32,
                  std::shared_ptr<BlackPixels> black = nullptr);
    bool apply(SurfaceMap& surfaces, CommandList& changes) override;

    qint64 prepare() override;

    SurfaceId id;
    QSize size;
    QImage::Format format;
    std::shared_ptr<BlackPixels> black;
    QImage prepared; // the new surface, when made in advance
};

class DestroyCommand : public CommandBase {
public:
    explicit DestroyCommand(SurfaceId id);
    bool apply(SurfaceMap& surfaces, CommandList& changes) override;

    SurfaceId id;
};

// The surface's pixels inside `kept` (all of them when it is invalid) stay at their place; the rest
// of the new size is black. A surface nothing has drawn on reads black from `black` when given, as for
// a create. Several resizes in a row are one resize to the last size that keeps what all of them keep.
class ResizeCommand : public CommandBase {
public:
    ResizeCommand(SurfaceId id, QSize size, std::shared_ptr<BlackPixels> black = nullptr);
    bool apply(SurfaceMap& surfaces, CommandList& changes) override;

    qint64 prepare() override;

    SurfaceId id;
    QSize size;
    QSize kept;
    std::shared_ptr<BlackPixels> black;
    // The surface has pixels of its own to keep: the new ones are made in advance.
    bool ownPixels = false;
    QImage prepared;
};

class CopyCommand : public CommandBase {
public:
    CopyCommand(SurfaceId sourceId, QRegion sourceRegion, SurfaceId destinationId, QPoint offset);
    bool apply(SurfaceMap& surfaces, CommandList& changes) override;
    qint64 prepare() override;

    SurfaceId sourceId;
    QRegion sourceRegion;
    SurfaceId destinationId;
    QPoint offset; // added to a source point to give its destination
    // The destination's size when it still reads shared black: its own pixels are made in advance.
    QSize ownPixelsOf;
    QImage prepared;
};

class UpdateCommand : public CommandBase {
public:
    UpdateCommand(SurfaceId id, std::shared_ptr<QImage> image, QRegion region, QPoint offset);
    bool apply(SurfaceMap& surfaces, CommandList& changes) override;
    qint64 prepare() override;

    SurfaceId id;
    std::shared_ptr<QImage> image;
    QRegion region; // surface coordinates
    QPoint offset;  // added to a surface point to find it in the image
    // The surface's size when it still reads shared black: its own pixels are made in advance.
    QSize ownPixelsOf;
    QImage prepared;
};

// The change records the windows have still to be told of, kept as what the windows need to learn of
// each surface however many commands were applied meanwhile: that it came or took a new size (a create
// or a resize, with the newest size), the region that changed (an update record without an image), and
// that it went (a destroy). A surface created and destroyed again before the windows heard of it leaves
// nothing. So the records that wait stay a few per surface, in the order each surface's changes came.
// Not thread-safe: the holder locks it.
class ChangeQueue {
public:
    // Regions of more rects than this are told as their bounding rect.
    static constexpr int MaxRegionRects = 64;

    // Takes the change records of one application of commands, in their order.
    void append(CommandList& changes);
    // Everything waiting, in order; the queue is empty afterwards.
    CommandList take();
    std::size_t size() const { return m_list.size(); }

private:
    struct Entry {
        CommandList::iterator destroy;
        CommandList::iterator shape; // a create or a resize
        CommandList::iterator content;
        bool hasDestroy = false;
        bool hasShape = false;
        bool hasContent = false;
    };
    void add(SurfaceId id, const CommandPtr& change);
    void addContent(SurfaceId id, const QRegion& region);

    CommandList m_list;
    std::map<SurfaceId, Entry> m_entries;
};

// Draws the image into the painter's surface over the region, walking the region's bounding rect in
// 128x128 blocks aligned to multiples of 128 so that each draw stays small and cache-friendly.
void paintRegion(QPainter& painter, const QRegion& region, const QImage& image, QPoint offset);

} // namespace Surface
