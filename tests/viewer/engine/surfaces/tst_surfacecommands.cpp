/*
 * Tests the surface commands that keep each application's window surfaces as shared QImage objects
 * in a SurfaceMap, keyed by SurfaceId. Each command's apply() edits the map and returns whether it
 * succeeded, and on success it appends a change record to a CommandList. Create, resize, destroy,
 * copy and update are checked for pixel results, failure on bad input and the records they leave.
 * The free function paintRegion is checked against regions that cross block boundaries.
 * ChangeQueue is checked for folding records that wait for the GUI thread into the newest state of
 * each surface.
 */
#include "viewer/engine/surfaces/SurfaceCommands.h"

#include "ProcessProbe.h"

#include <QPainter>
#include <QtTest>

#include <memory>


using namespace Surface;

namespace {

// An image whose every pixel tells its own coordinates, so that misplaced copies show.
QImage coordinateImage(QSize size, int alpha = 255) {
    // Format_ARGB32 is not premultiplied, so pixel() later returns exactly the red, green, blue
    // and alpha written here.
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Red holds the low byte of x and green the low byte of y; blue holds the high bits of
            // x in its low nibble and those of y above them. For example, (300, 5) becomes red 44,
            // green 5 and blue 1.
            image.setPixel(x, y, qRgba(x & 0xFF, y & 0xFF, (x >> 8) | ((y >> 8) << 4), alpha));
        }
    }
    return image;
}


// The map owns a new QImage object built from the given image, under the one id.
SurfaceMap mapWith(SurfaceId id, const QImage& image) {
    SurfaceMap surfaces;
    surfaces[id] = std::make_shared<QImage>(image);
    return surfaces;
}

} // namespace

class TestSurfaceCommands : public QObject {
    Q_OBJECT

private slots:
    void createMakesBlackSurfaceOnce() {
        SurfaceMap surfaces;
        CommandList changes;
        QVERIFY(CreateCommand(3, QSize(20, 10)).apply(surfaces, changes));
        QCOMPARE(surfaces.count(3), std::size_t(1));
        const QImage& image = *surfaces[3];
        QCOMPARE(image.size(), QSize(20, 10));
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(19, 9), qRgb(0, 0, 0));
        QCOMPARE(changes.size(), std::size_t(1));
        // dynamic_pointer_cast gives null for any other command type, so the QVERIFY checks the
        // record's type.
        auto record = std::dynamic_pointer_cast<CreateCommand>(changes.front());
        QVERIFY(record);
        QCOMPARE(record->id, 3u);
        QCOMPARE(record->size, QSize(20, 10));

        // A second create for the id fails and leaves the old image.
        surfaces[3]->setPixel(0, 0, qRgb(1, 2, 3));
        // A failed create must add no record, so the list still holds only the first one.
        QVERIFY(!CreateCommand(3, QSize(5, 5)).apply(surfaces, changes));
        QCOMPARE(surfaces[3]->size(), QSize(20, 10));
        QCOMPARE(surfaces[3]->pixel(0, 0), qRgb(1, 2, 3));
        QCOMPARE(changes.size(), std::size_t(1));
    }

    // A window's surface may start without pixels and get them when it is resized.
    void emptySurfaceCanGrow() {
        SurfaceMap surfaces;
        CommandList changes;
        // Create accepts a zero width and leaves a null image, while resize to a zero dimension
        // fails in resize_data.
        QVERIFY(CreateCommand(2, QSize(0, 30)).apply(surfaces, changes));
        QVERIFY(surfaces.at(2)->isNull());
        QVERIFY(ResizeCommand(2, QSize(16, 8)).apply(surfaces, changes));
        QCOMPARE(surfaces.at(2)->size(), QSize(16, 8));
        QCOMPARE(surfaces.at(2)->format(), QImage::Format_ARGB32);
        QCOMPARE(surfaces.at(2)->pixel(15, 7), qRgb(0, 0, 0));
        // Each success adds its own record: one for the create and one for the resize.
        QCOMPARE(changes.size(), std::size_t(2));
    }

    // Surfaces nothing has drawn on yet have no pixels of their own: creating and resizing them costs
    // no memory of their size. Each still reads black, and a drawing on one shows on no other.
    void surfacesGetPixelsWhenDrawnOn() {
        SurfaceMap surfaces;
        CommandList changes;
        const auto black = std::make_shared<BlackPixels>();
        // Resident memory is sampled before and after; the message divides by 1024 to report MB.
        const long before = ProcessProbe::ownResidentKb();
        // 32 surfaces of 16 MB each, then each resized.
        for (SurfaceId id = 0; id < 32; ++id) {
            // Every surface gets the same shared BlackPixels object as the source of its unpainted
            // pixels.
            QVERIFY(
                CreateCommand(id, QSize(2048, 2048), QImage::Format_ARGB32, black).apply(surfaces, changes));
        }
        for (SurfaceId id = 0; id < 32; ++id) {
            QVERIFY(ResizeCommand(id, QSize(2048 - int(id), 2048 + int(id)), black).apply(surfaces, changes));
        }
        // If each surface had its own pixels, 32 × 2048 × 2048 × 4 bytes would be 512 MB, far
        // above the 96 MB bound.
        const long grown = ProcessProbe::ownResidentKb() - before;
        QVERIFY2(grown < 96 * 1024,
                 qPrintable(QStringLiteral("%1 MB for surfaces never drawn on").arg(grown / 1024)));

        // The first and last ids cover both ends of the resize sizes: 2048x2048 for id 0 and
        // 2017x2079 for id 31.
        for (SurfaceId id : {SurfaceId(0), SurfaceId(31)}) {
            const QImage& image = *surfaces.at(id);
            QCOMPARE(image.size(), QSize(2048 - int(id), 2048 + int(id)));
            QCOMPARE(image.format(), QImage::Format_ARGB32);
            QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
            QCOMPARE(image.pixel(image.width() - 1, image.height() - 1), qRgb(0, 0, 0));
        }
        QImage patch(4, 4, QImage::Format_ARGB32);
        patch.fill(qRgba(9, 8, 7, 6));
        // The offset maps surface points into the patch, so surface (2031, 2001) reads patch pixel
        // (1, 1).
        QVERIFY(
            UpdateCommand(5, std::make_shared<QImage>(patch), QRegion(2030, 2000, 4, 4), QPoint(-2030, -2000))
                .apply(surfaces, changes));
        QCOMPARE(surfaces.at(5)->pixel(2031, 2001), qRgba(9, 8, 7, 6));
        // The pixel just left of the region stays black, and surface 6, checked next, must not see
        // the drawing through shared black pixels.
        QCOMPARE(surfaces.at(5)->pixel(2029, 2001), qRgb(0, 0, 0));
        QCOMPARE(surfaces.at(6)->pixel(2031, 2001), qRgb(0, 0, 0));
        // Copies from a surface never drawn on bring black.
        QVERIFY(CopyCommand(6, QRegion(2026, 1996, 8, 8), 5, QPoint()).apply(surfaces, changes));
        QCOMPARE(surfaces.at(5)->pixel(2031, 2001), qRgb(0, 0, 0));
        QCOMPARE(surfaces.at(6)->pixel(2031, 2001), qRgb(0, 0, 0));
        // Growing a drawn surface keeps its pixels.
        QVERIFY(UpdateCommand(5, std::make_shared<QImage>(patch), QRegion(0, 0, 4, 4), QPoint())
                    .apply(surfaces, changes));
        // Growing to 3000x3000 must keep the pixel painted at (3, 3) and fill the new area with
        // black. Surface 4 was never drawn on and stays black.
        QVERIFY(ResizeCommand(5, QSize(3000, 3000), black).apply(surfaces, changes));
        QCOMPARE(surfaces.at(5)->pixel(3, 3), qRgba(9, 8, 7, 6));
        QCOMPARE(surfaces.at(5)->pixel(2999, 2999), qRgb(0, 0, 0));
        QCOMPARE(surfaces.at(4)->pixel(3, 3), qRgb(0, 0, 0));
    }

    void destroy() {
        SurfaceMap surfaces = mapWith(1, coordinateImage(QSize(4, 4)));
        CommandList changes;
        // Destroying an unknown id fails and records nothing.
        QVERIFY(!DestroyCommand(2).apply(surfaces, changes));
        QVERIFY(changes.empty());
        QVERIFY(DestroyCommand(1).apply(surfaces, changes));
        QVERIFY(surfaces.empty());
        QVERIFY(std::dynamic_pointer_cast<DestroyCommand>(changes.front()));
    }

    void resize_data() {
        QTest::addColumn<QSize>("newSize");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("larger") << QSize(60, 50) << true;
        QTest::newRow("smaller") << QSize(10, 5) << true;
        // Unlike create, resize rejects a size with zero width or zero height.
        QTest::newRow("zero width") << QSize(0, 40) << false;
        QTest::newRow("zero height") << QSize(40, 0) << false;
    }

    void resize() {
        QFETCH(QSize, newSize);
        QFETCH(bool, succeeds);
        // Translucent pixels must keep their exact values, not be blended onto the black fill.
        const QImage old = coordinateImage(QSize(40, 30), 0x40);
        SurfaceMap surfaces = mapWith(7, old);
        // Keeps the old pointer so the failing rows can check that the map entry was not replaced.
        auto before = surfaces[7];
        CommandList changes;
        QCOMPARE(ResizeCommand(7, newSize).apply(surfaces, changes), succeeds);
        if (!succeeds) {
            QCOMPARE(surfaces[7], before);
            QVERIFY(changes.empty());
            return;
        }
        const QImage& image = *surfaces[7];
        QCOMPARE(image.size(), newSize);
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        for (int y = 0; y < newSize.height(); ++y) {
            for (int x = 0; x < newSize.width(); ++x) {
                // The old content stays at the top left. With 60x50, every pixel at x ≥ 40 or y ≥
                // 30 must be opaque black; with 10x5, every pixel comes from the old image.
                const QRgb expected = old.rect().contains(x, y) ? old.pixel(x, y) : qRgb(0, 0, 0);
                QCOMPARE(image.pixel(x, y), expected);
            }
        }
        QCOMPARE(changes.size(), std::size_t(1));
    }

    void resizeUnknownSurfaceFails() {
        SurfaceMap surfaces;
        CommandList changes;
        QVERIFY(!ResizeCommand(1, QSize(10, 10)).apply(surfaces, changes));
    }

    void copyBetweenSurfaces() {
        SurfaceMap surfaces = mapWith(1, coordinateImage(QSize(64, 64), 0x80));
        surfaces[2] = std::make_shared<QImage>(QSize(64, 64), QImage::Format_ARGB32);
        surfaces[2]->fill(Qt::black);
        // Two disjoint rects: an 8x8 block at the origin and a 4x10 strip at (20, 20).
        const QRegion region = QRegion(0, 0, 8, 8) + QRegion(20, 20, 4, 10);
        CommandList changes;
        QVERIFY(CopyCommand(1, region, 2, QPoint(30, 1)).apply(surfaces, changes));
        const QImage& source = *surfaces[1];
        const QImage& destination = *surfaces[2];
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Each destination pixel is traced back by the offset. Destination (30, 1) reads
                // source (0, 0), and (50, 21) reads source (20, 20).
                const QPoint from = QPoint(x, y) - QPoint(30, 1);
                const QRgb expected = region.contains(from) ? source.pixel(from) : qRgb(0, 0, 0);
                QCOMPARE(destination.pixel(x, y), expected);
            }
        }
        auto record = std::dynamic_pointer_cast<CopyCommand>(changes.front());
        QVERIFY(record);
        // The record keeps the source region and the offset as given, not the translated
        // destination.
        QCOMPARE(record->sourceRegion, region);
        QCOMPARE(record->offset, QPoint(30, 1));
    }

    void copyOutsideFails_data() {
        QTest::addColumn<QRegion>("region");
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<QString>("warning");
        // The source is 64x64 and the destination 32x32. x 60..67 passes the source's right edge,
        // x = -1 is left of it, and with offset (0, 30) rows 30..37 pass the destination's bottom.
        QTest::newRow("beyond source")
            << QRegion(60, 0, 8, 8) << QPoint(0, 0) << "outside of source image rect";
        QTest::newRow("negative source")
            << QRegion(-1, 0, 8, 8) << QPoint(4, 0) << "outside of source image rect";
        QTest::newRow("beyond destination")
            << QRegion(0, 0, 8, 8) << QPoint(0, 30) << "outside of destination image rect";
    }

    void copyOutsideFails() {
        QFETCH(QRegion, region);
        QFETCH(QPoint, offset);
        QFETCH(QString, warning);
        SurfaceMap surfaces = mapWith(1, coordinateImage(QSize(64, 64)));
        surfaces[2] = std::make_shared<QImage>(QSize(32, 32), QImage::Format_ARGB32);
        surfaces[2]->fill(Qt::black);
        const QImage before = surfaces[2]->copy();
        CommandList changes;
        // The warning text is escaped so it is matched literally, and the test expects that
        // warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QVERIFY(!CopyCommand(1, region, 2, offset).apply(surfaces, changes));
        // A rejected copy must leave every destination pixel as it was, and add no record.
        QCOMPARE(*surfaces[2], before);
        QVERIFY(changes.empty());
    }

    void copyMissingSurfaceFails() {
        SurfaceMap surfaces = mapWith(1, coordinateImage(QSize(16, 16)));
        CommandList changes;
        // An unknown source id and an unknown destination id each fail on their own.
        QVERIFY(!CopyCommand(9, QRegion(0, 0, 4, 4), 1, QPoint()).apply(surfaces, changes));
        QVERIFY(!CopyCommand(1, QRegion(0, 0, 4, 4), 9, QPoint()).apply(surfaces, changes));
        QVERIFY(changes.empty());
    }

    // Scrolling inside one surface must read every rect from the picture before the copy started.
    void scrollWithinSurface_data() {
        // Source and destination overlap inside one 200x200 surface. Offsets of both signs on each
        // axis mean no single order of reading rows or rects could avoid reading pixels already
        // overwritten.
        QTest::addColumn<QRegion>("region");
        QTest::addColumn<QPoint>("offset");
        QTest::newRow("up by 16") << QRegion(0, 16, 200, 184) << QPoint(0, -16);
        QTest::newRow("down by 16") << QRegion(0, 0, 200, 184) << QPoint(0, 16);
        // Two separate bands moved left and down together, so the copy handles a region made of
        // several rects.
        QTest::newRow("left, in bands")
            << (QRegion(10, 0, 190, 50) + QRegion(10, 60, 190, 50)) << QPoint(-10, 5);
        QTest::newRow("right by 1") << QRegion(0, 0, 199, 200) << QPoint(1, 0);
        QTest::newRow("down and left") << QRegion(5, 0, 190, 190) << QPoint(-5, 7);
        QTest::newRow("up and right") << QRegion(0, 9, 150, 150) << QPoint(30, -9);
    }

    void scrollWithinSurface() {
        QFETCH(QRegion, region);
        QFETCH(QPoint, offset);
        const QImage original = coordinateImage(QSize(200, 200));
        SurfaceMap surfaces = mapWith(0, original);
        CommandList changes;
        QVERIFY(CopyCommand(0, region, 0, offset).apply(surfaces, changes));
        const QImage& result = *surfaces[0];
        const QRegion destination = region.translated(offset);
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 200; ++x) {
                const QPoint p(x, y);
                const QRgb expected =
                    destination.contains(p) ? original.pixel(p - offset) : original.pixel(p);
                // QFAIL with the coordinates names the first smeared pixel, instead of a bare
                // pixel-value mismatch.
                if (result.pixel(p) != expected) {
                    QFAIL(qPrintable(QStringLiteral("smeared at %1,%2").arg(x).arg(y)));
                }
            }
        }
    }

    // After a copy the source entry is a new image object: an earlier holder keeps what it saw.
    void copyLeavesEarlierHoldersUnchanged() {
        SurfaceMap surfaces = mapWith(0, coordinateImage(QSize(32, 32)));
        // Holds the map's image object from before the copy, as a waiting change record would.
        std::shared_ptr<QImage> held = surfaces[0];
        const QImage snapshot = held->copy();
        CommandList changes;
        QVERIFY(CopyCommand(0, QRegion(0, 0, 8, 8), 0, QPoint(16, 16)).apply(surfaces, changes));
        // Copy puts a different image object into the map entry.
        QVERIFY(surfaces[0] != held);

        QImage patch(8, 8, QImage::Format_ARGB32);
        patch.fill(qRgb(9, 9, 9));
        QVERIFY(UpdateCommand(0, std::make_shared<QImage>(patch), QRegion(0, 0, 8, 8), QPoint())
                    .apply(surfaces, changes));
        QCOMPARE(surfaces[0]->pixel(0, 0), qRgb(9, 9, 9));
        // The later update reaches only the map's image and never the held one.
        QVERIFY(held->pixel(0, 0) != qRgb(9, 9, 9));
        QCOMPARE(held->pixel(20, 20), surfaces[0]->pixel(20, 20));
        Q_UNUSED(snapshot);
    }

    void updatePaintsOnlyItsRegion() {
        // A black 300x300 target, so every pixel the update must not touch is known.
        SurfaceMap surfaces = mapWith(5, QImage(QSize(300, 300), QImage::Format_ARGB32));
        surfaces[5]->fill(Qt::black);
        // The image covers the region's bounding rect (40,100)-(259,229); offset maps surface to image.
        const QImage image = coordinateImage(QSize(220, 130), 0x33);
        const QRegion region =
            QRegion(40, 100, 220, 20) + QRegion(200, 100, 60, 130) + QRegion(40, 228, 1, 1);
        CommandList changes;
        // The offset maps surface points into the image: surface (40, 100) reads image (0, 0).
        QVERIFY(UpdateCommand(5, std::make_shared<QImage>(image), region, QPoint(-40, -100))
                    .apply(surfaces, changes));
        const QImage& surface = *surfaces[5];
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 300; ++x) {
                const QPoint p(x, y);
                const QRgb expected = region.contains(p) ? image.pixel(p - QPoint(40, 100)) : qRgb(0, 0, 0);
                if (surface.pixel(p) != expected) {
                    QFAIL(qPrintable(QStringLiteral("wrong pixel at %1,%2").arg(x).arg(y)));
                }
            }
        }
        auto record = std::dynamic_pointer_cast<UpdateCommand>(changes.front());
        QVERIFY(record);
        // The record points at the surface's own image with a zero offset, not at the image passed
        // in.
        QCOMPARE(record->image, surfaces[5]);
        QCOMPARE(record->region, region);
        QCOMPARE(record->offset, QPoint());
    }

    // A whole-surface update takes the composed pixels without a copy, yet the surface keeps its image
    // object: change records still waiting for the windows hold no earlier frames' pixels.
    void wholeSurfaceUpdatesKeepTheImageObject() {
        // The pixels start uninitialised, which is harmless because each update covers the whole
        // 64x32 surface.
        SurfaceMap surfaces = mapWith(0, QImage(QSize(64, 32), QImage::Format_ARGB32));
        const std::shared_ptr<QImage> surface = surfaces[0];
        CommandList changes;
        for (QRgb fill : {qRgb(1, 2, 3), qRgba(4, 5, 6, 7)}) {
            auto frame = std::make_shared<QImage>(64, 32, QImage::Format_ARGB32);
            frame->fill(fill);
            QVERIFY(UpdateCommand(0, frame, QRegion(0, 0, 64, 32), QPoint()).apply(surfaces, changes));
            QCOMPARE(surfaces[0]->pixel(10, 10), fill);
            // Equal bits show the surface now uses the frame's pixel buffer, with no pixel copy.
            QCOMPARE(surfaces[0]->constBits(), frame->constBits());
        }
        // Across both full-surface updates the map entry is still the same shared object.
        QCOMPARE(surfaces[0], surface);
        for (const CommandPtr& change : changes) {
            // static_pointer_cast is enough here because only UpdateCommand records were added.
            QCOMPARE(std::static_pointer_cast<UpdateCommand>(change)->image, surface);
        }
    }

    void updateEdgeCases() {
        SurfaceMap surfaces;
        CommandList changes;
        auto image = std::make_shared<QImage>(4, 4, QImage::Format_ARGB32);
        // An empty region succeeds at once without a change record, even for an unknown surface.
        QVERIFY(UpdateCommand(1, image, QRegion(), QPoint()).apply(surfaces, changes));
        QVERIFY(changes.empty());
        // With a non-empty region, the missing surface makes the update fail and add no record.
        QVERIFY(!UpdateCommand(1, image, QRegion(0, 0, 4, 4), QPoint()).apply(surfaces, changes));
        QVERIFY(changes.empty());
    }

    // Blocks are aligned to multiples of 128, also for regions that start at negative coordinates.
    void paintRegionCoversEveryBlock_data() {
        QTest::addColumn<QRegion>("region");
        QTest::newRow("unaligned") << QRegion(100, 120, 300, 140);
        // The region starts left of and above the target, so those parts land outside the painted
        // image.
        QTest::newRow("negative start") << QRegion(-130, -5, 400, 260);
        // The first rect spans x 0..128, crossing the boundary at 128. The second spans 255..256,
        // crossing at 256.
        QTest::newRow("two bands") << (QRegion(0, 0, 129, 1) + QRegion(255, 256, 2, 2));
        QRegion scattered;
        for (int i = 0; i < 60; ++i) {
            // A fixed scatter of small rects; for example, i = 1 gives (53, 97, 4, 3).
            scattered += QRect((i * 53) % 300, (i * 97) % 280, 3 + i % 7, 2 + i % 5);
        }
        QTest::newRow("scattered rects") << scattered;
    }

    void paintRegionCoversEveryBlock() {
        QFETCH(QRegion, region);
        const QRect bounds = region.boundingRect();
        const QImage image = coordinateImage(bounds.size());
        // The target is the bounds' size plus any non-negative top-left, so its right and bottom
        // edges reach the region's. Negative starts add nothing: "negative start" gives 400x260.
        QImage target(bounds.size() +
                          QSize(bounds.left() < 0 ? 0 : bounds.left(), bounds.top() < 0 ? 0 : bounds.top()),
                      QImage::Format_ARGB32);
        target.fill(Qt::black);
        {
            QPainter painter(&target);
            // Source mode replaces target pixels rather than blending onto them.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            // The offset −bounds.topLeft() maps each target point to the image pixel with the same
            // place in the bounds.
            paintRegion(painter, region, image, -bounds.topLeft());
        }
        for (int y = 0; y < target.height(); ++y) {
            for (int x = 0; x < target.width(); ++x) {
                const QPoint p(x, y);
                // Pixels outside the region must keep the black fill; pixels inside must show the
                // image pixel found by the same mapping.
                const QRgb expected = region.contains(p) ? image.pixel(p - bounds.topLeft()) : qRgb(0, 0, 0);
                if (target.pixel(p) != expected) {
                    QFAIL(qPrintable(QStringLiteral("wrong pixel at %1,%2").arg(x).arg(y)));
                }
            }
        }
    }

    // What the windows are told once the GUI thread comes to it, after change records of several
    // applications waited: each step is one change record ("create 1 10x10", "resize 1 20x20", "destroy 1",
    // "update 1 x,y,w,h", "copy 1 x,y,w,h"), the expected records in the order told.
    void changesWaitAsTheNewestState_data() {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QStringList>("told");
        QTest::newRow("resizes: the newest size")
            << QStringList{"resize 0 10x10", "resize 0 30x20", "resize 0 5x7"} << QStringList{"resize 0 5x7"};
        QTest::newRow("created, resized: created at the newest size")
            << QStringList{"create 2 10x10", "resize 2 30x20"} << QStringList{"create 2 30x20"};
        QTest::newRow("created and destroyed: nothing")
            << QStringList{"create 2 10x10", "update 2 0,0,4,4", "resize 2 20x20", "destroy 2"} << QStringList{};
        QTest::newRow("a known surface destroyed: what came before, then that")
            << QStringList{"resize 1 20x20", "update 1 0,0,4,4", "resize 1 30x30", "destroy 1"}
            << QStringList{"resize 1 30x30", "update 1 0,0,4,4", "destroy 1"};
        QTest::newRow("a known surface destroyed, created and destroyed again: destroyed")
            << QStringList{"update 1 0,0,4,4", "destroy 1", "create 1 8x8", "update 1 0,0,1,1", "destroy 1"}
            << QStringList{"update 1 0,0,4,4", "destroy 1"};
        QTest::newRow("destroyed and created again: both")
            << QStringList{"destroy 1", "create 1 8x8", "update 1 0,0,2,2"}
            << QStringList{"destroy 1", "create 1 8x8", "update 1 0,0,2,2"};
        QTest::newRow("destroyed, created, destroyed: destroyed")
            << QStringList{"destroy 1", "create 1 8x8", "destroy 1", "create 1 9x9", "destroy 1"}
            << QStringList{"destroy 1"};
        // The first update, the copy's destination at 4,0,4,4 and the second update all fold into
        // one update whose region is the single rect 0,0,8,4.
        QTest::newRow("updates and copies: one region")
            << QStringList{"update 1 0,0,4,4", "copy 1 4,0,4,4", "update 1 0,0,2,2"}
            << QStringList{"update 1 0,0,8,4"};
        QTest::newRow("surfaces keep their own order")
            << QStringList{"create 3 4x4", "resize 0 9x9", "update 3 0,0,1,1", "resize 3 6x6", "update 0 1,1,1,1"}
            << QStringList{"create 3 6x6", "resize 0 9x9", "update 3 0,0,1,1", "update 0 1,1,1,1"};
    }

    void changesWaitAsTheNewestState() {
        QFETCH(QStringList, records);
        QFETCH(QStringList, told);
        // Parses "x,y,w,h" into a rect.
        const auto rect = [](const QString& text) {
            const QStringList v = text.split(',');
            return QRect(v.at(0).toInt(), v.at(1).toInt(), v.at(2).toInt(), v.at(3).toInt());
        };
        // Parses "WxH" into a size.
        const auto size = [](const QString& text) {
            return QSize(text.section('x', 0, 0).toInt(), text.section('x', 1, 1).toInt());
        };
        Surface::ChangeQueue queue;
        // Each record as its own application of commands, as frames applied one by one leave them.
        for (const QString& record : records) {
            const QStringList f = record.split(' ');
            const auto id = Surface::SurfaceId(f.at(1).toUInt());
            Surface::CommandList changes;
            if (f.at(0) == QLatin1String("create"))
                changes.push_back(std::make_shared<Surface::CreateCommand>(id, size(f.at(2))));
            else if (f.at(0) == QLatin1String("resize"))
                changes.push_back(std::make_shared<Surface::ResizeCommand>(id, size(f.at(2))));
            else if (f.at(0) == QLatin1String("destroy"))
                changes.push_back(std::make_shared<Surface::DestroyCommand>(id));
            else if (f.at(0) == QLatin1String("update"))
                changes.push_back(std::make_shared<Surface::UpdateCommand>(id, nullptr, QRegion(rect(f.at(2))), QPoint()));
            else
                // Copied from another surface (9) with an offset of (1, 0) to the given rect.
                changes.push_back(std::make_shared<Surface::CopyCommand>(9, QRegion(rect(f.at(2)).translated(-1, 0)), id,
                                                                         QPoint(1, 0)));
            // append takes the records out of the list, which the next line checks.
            queue.append(changes);
            QVERIFY(changes.empty());
        }
        QStringList actual;
        for (const Surface::CommandPtr& change : queue.take()) {
            // Each taken record is turned back into the text form used by the data rows, so the
            // lists can be compared.
            if (auto* c = dynamic_cast<Surface::CreateCommand*>(change.get()))
                actual << QStringLiteral("create %1 %2x%3").arg(c->id).arg(c->size.width()).arg(c->size.height());
            else if (auto* r = dynamic_cast<Surface::ResizeCommand*>(change.get()))
                actual << QStringLiteral("resize %1 %2x%3").arg(r->id).arg(r->size.width()).arg(r->size.height());
            else if (auto* d = dynamic_cast<Surface::DestroyCommand*>(change.get()))
                actual << QStringLiteral("destroy %1").arg(d->id);
            else if (auto* u = dynamic_cast<Surface::UpdateCommand*>(change.get())) {
                // Every expected update is one rect, so its bounding rect stands for the whole
                // region.
                QCOMPARE(u->region.rectCount(), 1);
                const QRect b = u->region.boundingRect();
                actual << QStringLiteral("update %1 %2,%3,%4,%5").arg(u->id).arg(b.x()).arg(b.y()).arg(b.width()).arg(b.height());
            } else
                actual << QStringLiteral("other");
        }
        QCOMPARE(actual, told);
        // take() hands over every waiting record and leaves the queue empty.
        QCOMPARE(queue.size(), std::size_t(0));
    }
};

// QTEST_MAIN provides main(). The moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestSurfaceCommands)
#include "tst_surfacecommands.moc"
