/*
 * Tests VnSurfacePipeline through a Session that holds the pipeline together with the surface map
 * and change list its queued commands are applied to. Each test feeds protocol messages such as
 * surface create, resize, destroy, copy, image and RFX7 updates, and frame ends. It then inspects
 * the queued commands, or applies them and compares surfaces pixel by pixel against images Qt
 * decodes directly. Helpers build encoded tiles, rects and PNGs whose header claims a different
 * size, re-signing the IHDR chunk so that the size handling, not the checksum, decides what
 * happens. Failures are observed through the failed signal, whose arguments are a message and a
 * byte every such test expects to be 4; frame handling is observed through frameEndRequested and
 * acknowledgeFrame.
 */
#include "viewer/engine/surfaces/VnDecoderRunnables.h"
#include "viewer/engine/surfaces/VnSurfacePipeline.h"

#include "QuietMessages.h"

#include <QBuffer>
#include <QImageWriter>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>

using Protocol::Byte;

namespace {

// The codec bytes a default Session negotiates; the rows below decode 3, 4, 5 and 6 as jpeg, png,
// gif and webp, and send 2 and 7 through rfx7Update.
const QSet<Byte> AllCodecs{2, 3, 4, 5, 6, 7};

// A pipeline with the surface map its commands are applied to, as the controller keeps it.
struct Session {
    // Negotiating in the constructor means every test starts with a pipeline that accepts the
    // given codecs; invalidCodecEndsTheSession and progressiveWithoutNegotiationIsDropped pass
    // narrower sets.
    explicit Session(const QSet<Byte>& codecs = AllCodecs) { pipeline.setNegotiatedCodecs(codecs); }
    // Returns what applyCommands returns: false when nothing was queued, as the first and last
    // checks of commandsApplyInMessageOrder show, and true otherwise, even when one command in the
    // list failed.
    bool apply() { return pipeline.applyCommands(surfaces, changes); }
    // Uses at(), so asking for a surface the map lacks throws instead of dereferencing a missing
    // entry.
    const QImage& surface(Surface::SurfaceId id) { return *surfaces.at(id); }

    VnSurfacePipeline pipeline;
    Surface::SurfaceMap surfaces;
    Surface::CommandList changes;
};

// Encodes an image into an in-memory byte array in the named format; the default quality of -1
// leaves the writer's own default. A write failure, such as a missing format plugin, aborts the
// whole run with qFatal instead of yielding an empty tile that would make a test pass for the
// wrong reason.
QByteArray encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        qFatal("cannot write %s: %s", format, qPrintable(writer.errorString()));
    }
    return bytes;
}

// Reads a fixture relative to the source directory named by the VELNOR_SOURCE_DIR environment
// variable; a missing file aborts the run.
QByteArray dataFile(const QString& name) {
    QFile file(qEnvironmentVariable("VELNOR_SOURCE_DIR") + "/tests/viewer/engine/surfaces/data/" + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing test data %s", qPrintable(file.fileName()));
    }
    return file.readAll();
}

// Builds a deterministic gradient, so that a tile placed at the wrong offset shows up as wrong
// pixels. For example, pixel (2, 3) gets red 46, green 194 and blue 6, and every pixel gets the
// given alpha.
QImage patternImage(QSize size, int alpha = 255) {
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            image.setPixel(x, y, qRgba(40 + x * 3, 200 - y * 2, (x * y) & 0xFF, alpha));
        }
    }
    return image;
}

// Builds a wire tile at the given position that holds the encoded bytes. Coordinates are narrowed
// to int16; the largest position used, 12288 in the 16384-wide rows, fits.
Protocol::Tile tile(int x, int y, const QByteArray& bytes) {
    Protocol::Tile t;
    t.x = std::int16_t(x);
    t.y = std::int16_t(y);
    t.data.assign(bytes.begin(), bytes.end());
    return t;
}

// Builds a wire rect. The signed origin allows the negative positions used by
// composedImageStaysInsideSurface; width and height are narrowed to uint16, so 65535 is the
// largest side.
Protocol::Rect rect(int x, int y, int width, int height) {
    return Protocol::Rect{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, the checksum PNG stores after every
// chunk; it is used only to re-sign the edited IHDR chunk.
std::uint32_t crc32(const char* data, int size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        crc ^= std::uint8_t(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so
            // the polynomial is XORed in without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A valid small PNG whose header claims another size (its chunk checksum fixed up to match).
QByteArray pngClaiming(QSize claimed) {
    // Starts from a real 2x2 PNG, so everything after the header is well formed; only the claimed
    // width and height disagree with what the pixel data can fill.
    QByteArray png = encode(patternImage(QSize(2, 2)), "png");
    // Signature (8), IHDR length (4) and type (4), then width and height big-endian.
    for (int i = 0; i < 4; ++i) {
        // Writes both dimensions big-endian, width at offsets 16 to 19 and height at 20 to 23;
        // claiming 128x128 puts 00 00 00 80 into each.
        png[16 + i] = char((claimed.width() >> (24 - 8 * i)) & 0xFF);
        png[20 + i] = char((claimed.height() >> (24 - 8 * i)) & 0xFF);
    }
    // The chunk CRC covers the 4 type bytes and the 13 data bytes of IHDR, 17 bytes from offset
    // 12, and is stored right after them at offset 29, so a reader that verifies it still accepts
    // the edited header.
    const std::uint32_t crc = crc32(png.constData() + 12, 17);
    for (int i = 0; i < 4; ++i) {
        png[29 + i] = char((crc >> (24 - 8 * i)) & 0xFF);
    }
    return png;
}

// The reference for comparisons: the bytes decoded by Qt alone and converted to non-premultiplied
// ARGB32, the surface's format, so that pixel() values compare exactly.
QImage decoded(const QByteArray& bytes, const char* format) {
    return QImage::fromData(bytes, format).convertToFormat(QImage::Format_ARGB32);
}

// Every pixel of the surface: inside the region from `expected` placed at `origin`, elsewhere `outside`.
void verifySurface(const QImage& surface, const QRegion& region, const QImage& expected, QPoint origin,
                   QRgb outside) {
    // Visits every surface pixel, not just the region, so paint leaking outside the region is
    // caught as well as paint missing inside it.
    for (int y = 0; y < surface.height(); ++y) {
        for (int x = 0; x < surface.width(); ++x) {
            const QPoint p(x, y);
            // Inside the region the expected pixel is read at p - origin, in the tile's own
            // coordinates: with origin (30, 20), surface pixel (35, 25) is compared with tile
            // pixel (5, 5).
            const QRgb want = region.contains(p) ? expected.pixel(p - origin) : outside;
            // Reports the first mismatch with both values as eight hex digits, so differences in
            // alpha alone are visible.
            if (surface.pixel(p) != want) {
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(surface.pixel(p), 8, 16, QChar('0'))
                                     .arg(want, 8, 16, QChar('0'))));
            }
        }
    }
}

} // namespace

class TestSurfacePipeline : public QObject {
    Q_OBJECT

private slots:
    // Commands queue as messages arrive and apply in that order; a resize that directly follows
    // the create of the same surface is queued as part of that create.
    void commandsApplyInMessageOrder() {
        Session s;
        // Nothing is queued yet, so apply reports false.
        QVERIFY(!s.apply());
        s.pipeline.surfaceCreate(1, 10, 10);
        // Nothing saw the surface between its create and the resize: one create of the new size.
        s.pipeline.surfaceResize(1, 20, 16);
        s.pipeline.surfaceCreate(2, 20, 16);
        s.pipeline.surfaceCopy(1, {rect(0, 0, 4, 4), rect(2, 2, 4, 4)}, 2, Protocol::Offset{10, 5});
        s.pipeline.surfaceDestroy(9);
        s.pipeline.surfaceDestroy(1);
        // Five commands: the merged create of 1, the create of 2, the copy, and both destroys. The
        // unknown id 9 is queued like any other destroy and fails only when applied.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(5));

        // The destroy of an unknown surface fails with the warning; the commands after it still run.
        QTest::ignoreMessage(QtWarningMsg,
                             "In VnServerConnection::applyCommands failed to apply command list");
        QVERIFY(s.apply());
        QVERIFY(s.pipeline.pendingCommands().empty());
        // Surface 1 was destroyed and 9 never existed, so only surface 2 remains, at its created
        // size.
        QCOMPARE(s.surfaces.size(), std::size_t(1));
        QCOMPARE(s.surface(2).size(), QSize(20, 16));
        // Four changes, one for each command that applied: create 1, create 2, copy, destroy 1.
        // The failing destroy adds none, which puts the copy at index 2.
        QCOMPARE(s.changes.size(), std::size_t(4));
        auto created = std::dynamic_pointer_cast<Surface::CreateCommand>(s.changes.front());
        QVERIFY(created);
        QCOMPARE(created->size, QSize(20, 16));
        auto copy = std::dynamic_pointer_cast<Surface::CopyCommand>(*std::next(s.changes.begin(), 2));
        QVERIFY(copy);
        // The copied rects are united into one QRegion, so the two overlapping squares form a
        // single region.
        QCOMPARE(copy->sourceRegion, QRegion(0, 0, 4, 4) + QRegion(2, 2, 4, 4));
        QCOMPARE(copy->offset, QPoint(10, 5));
        // The previous apply emptied the queue, so this apply has nothing to do.
        QVERIFY(!s.apply());
    }

    // One row per image codec. Jpeg and webp are lossy, which is why expected pixels come from
    // decoding the same bytes rather than from the source picture.
    void imageTilesComposeIntoSurface_data() {
        QTest::addColumn<Byte>("codec");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("bytes");
        const QImage picture = patternImage(QSize(40, 24));
        QTest::newRow("jpeg") << Byte(3) << QByteArray("jpeg") << encode(picture, "jpeg", 90);
        QTest::newRow("png") << Byte(4) << QByteArray("png") << encode(picture, "png");
        QTest::newRow("gif") << Byte(5) << QByteArray("gif") << dataFile("checks-64x64.gif");
        QTest::newRow("webp") << Byte(6) << QByteArray("webp") << encode(picture, "webp", 100);
    }

    void imageTilesComposeIntoSurface() {
        QFETCH(Byte, codec);
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, bytes);
        Session s;
        s.pipeline.surfaceCreate(0, 120, 90);
        // The region covers part of the tile and some space no tile covers: only tile pixels paint.
        const QPoint origin(30, 20);
        // The tile goes at (30, 20). The first rect, columns 35 to 54 and rows 25 to 34, lies
        // inside the 40x24 encoded pictures placed there; the rect at the origin lies outside any
        // tile.
        s.pipeline.imageCodecUpdate(codec, 0, {rect(35, 25, 20, 10), rect(0, 0, 10, 10)},
                                    {tile(origin.x(), origin.y(), bytes)});
        QVERIFY(s.apply());
        // Pixels outside the painted region must still be opaque black, which is what these tests
        // expect of a newly created surface.
        verifySurface(s.surface(0), QRegion(35, 25, 20, 10), decoded(bytes, format), origin, qRgb(0, 0, 0));
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.changes.back());
        QVERIFY(update);
        // The update reports only the part of the requested region that a tile covered, so the
        // rect at (0, 0) is not in it.
        QCOMPARE(update->region, QRegion(35, 25, 20, 10));
    }

    // Overlapping tiles compose in message order: the later one wins where they overlap.
    void laterTileWins() {
        Session s;
        s.pipeline.surfaceCreate(0, 64, 64);
        QImage red(30, 30, QImage::Format_ARGB32);
        red.fill(qRgb(255, 0, 0));
        QImage blue(30, 30, QImage::Format_ARGB32);
        blue.fill(qRgb(0, 0, 255));
        // Red covers 0 to 29 and blue covers 20 to 49 on both axes. The probes hit red only, the
        // overlap, blue only, and a point that neither tile reaches.
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 64, 64)},
                                    {tile(0, 0, encode(red, "png")), tile(20, 20, encode(blue, "png"))});
        s.apply();
        QCOMPARE(s.surface(0).pixel(10, 10), qRgb(255, 0, 0));
        QCOMPARE(s.surface(0).pixel(25, 25), qRgb(0, 0, 255));
        QCOMPARE(s.surface(0).pixel(49, 49), qRgb(0, 0, 255));
        QCOMPARE(s.surface(0).pixel(55, 5), qRgb(0, 0, 0));
    }

    // Remote windows with transparency need the decoded alpha on the surface, exactly.
    void alphaSurvivesComposing_data() {
        // Each row supplies the codec, the Qt format name used for the reference decode, and the
        // bytes; the PNG rows use alpha 0x40 and alpha 1.
        QTest::addColumn<Byte>("codec");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("png, translucent")
            << Byte(4) << QByteArray("png") << encode(patternImage(QSize(16, 8), 0x40), "png");
        QTest::newRow("png, nearly clear")
            << Byte(4) << QByteArray("png") << encode(patternImage(QSize(16, 8), 1), "png");
        QTest::newRow("gif, transparent index")
            << Byte(5) << QByteArray("gif") << dataFile("stripes-16x8-transparent.gif");
    }

    void alphaSurvivesComposing() {
        QFETCH(Byte, codec);
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, bytes);
        Session s;
        s.pipeline.surfaceCreate(0, 32, 16);
        s.pipeline.imageCodecUpdate(codec, 0, {rect(0, 0, 32, 16)}, {tile(8, 4, bytes)});
        s.apply();
        const QImage expected = decoded(bytes, format);
        // Checks the row itself: if a fixture or encoder dropped the alpha channel, the comparison
        // would pass without testing transparency.
        QVERIFY(expected.hasAlphaChannel());
        // The tiles are 16x8 and placed at (8, 4), hence the region. Exact comparison of
        // non-premultiplied values at alpha 1 would not survive a premultiplied round trip.
        verifySurface(s.surface(0), QRegion(8, 4, 16, 8), expected, QPoint(8, 4), qRgb(0, 0, 0));
        QCOMPARE(s.surface(0).format(), QImage::Format_ARGB32);
    }

    // Bytes that must paint nothing: unparsable, empty, cut in half, and two PNGs whose headers
    // pngClaiming rewrote so they no longer match the 2x2 pixel data.
    void tileThatFailsPaintsNothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray png = encode(patternImage(QSize(20, 20)), "png");
        QTest::newRow("garbage") << QByteArray("not an image at all");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << png.left(png.size() / 2);
        // 100x100 is exactly the surface size, so the size check passes and the failure has to
        // come from decoding the 2x2 data behind that header.
        QTest::newRow("header claims its surface's size") << pngClaiming(QSize(100, 100));
        QTest::newRow("header claims 1x2000000000, which the reader refuses")
            << pngClaiming(QSize(1, 2000000000));
    }

    void tileThatFailsPaintsNothing() {
        QFETCH(QByteArray, bytes);
        Session s;
        s.pipeline.surfaceCreate(0, 100, 100);
        QImage white(100, 100, QImage::Format_ARGB32);
        white.fill(Qt::white);
        // The first update paints the whole surface white, which gives a known background where
        // the failing tile would land.
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 100, 100)}, {tile(0, 0, encode(white, "png"))});
        // A failing tile between two good ones: its area keeps what the surface had.
        QImage green(10, 10, QImage::Format_ARGB32);
        green.fill(Qt::green);
        s.pipeline.imageCodecUpdate(
            4, 0, {rect(0, 0, 100, 100)},
            {tile(0, 0, encode(green, "png")), tile(40, 40, bytes), tile(90, 90, encode(green, "png"))});
        s.apply();
        const QImage& surface = s.surface(0);
        QCOMPARE(surface.pixel(5, 5), qRgb(0, 255, 0));
        QCOMPARE(surface.pixel(95, 95), qRgb(0, 255, 0));
        // The failing tile at (40, 40) leaves its area white. (99, 0) is covered by no tile of the
        // second update and also keeps the white.
        QCOMPARE(surface.pixel(45, 45), qRgb(255, 255, 255));
        QCOMPARE(surface.pixel(99, 0), qRgb(255, 255, 255));
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.changes.back());
        // Only the two green tiles add to the reported region; the failing tile adds nothing, even
        // though the message's rect covered it.
        QCOMPARE(update->region, QRegion(0, 0, 10, 10) + QRegion(90, 90, 10, 10));
    }

    // Sizes come from the images' headers before anything is decoded: an image larger than its
    // surface ends the session. Images that together decode to more than the surface are taken: they
    // are decoded a few at a time.
    void oversizedImagesEndTheSession_data() {
        // Each row has the surface size, images all placed at (0, 0), and the expected failed
        // message.
        QTest::addColumn<QSize>("surface");
        QTest::addColumn<QList<QByteArray>>("images"); // all at (0, 0)
        QTest::addColumn<QString>("message");          // empty: the update is taken
        const QString larger =
            QStringLiteral("The server sent an image larger than the surface it draws on.");
        QTest::newRow("header claims 60000x60000")
            << QSize(100, 100) << QList<QByteArray>{pngClaiming(QSize(60000, 60000))} << larger;
        QTest::newRow("decoded larger than the surface")
            << QSize(100, 100) << QList<QByteArray>{encode(patternImage(QSize(200, 10)), "png")} << larger;
        // A header claiming 128x128 on a 100x100 surface is accepted, so the header check allows
        // slack beyond the surface. The data behind it is 2x2, so nothing paints.
        QTest::newRow("the surface's size and a tile's slack")
            << QSize(100, 100) << QList<QByteArray>{pngClaiming(QSize(128, 128))} << QString();
        // Together the four images claim four times the 8192x8192 surface, yet they are accepted
        // because they are decoded a few at a time.
        QTest::newRow("four images of a 8192x8192 surface")
            << QSize(8192, 8192) << QVector<QByteArray>(4, pngClaiming(QSize(8192, 8192))).toList()
            << QString();
        QTest::newRow("four quarters of a 8192x8192 surface")
            << QSize(8192, 8192) << QVector<QByteArray>(4, pngClaiming(QSize(8192, 2048))).toList()
            << QString();
        // Five quarters claim more pixels than the surface holds and are still accepted: the check
        // is per image, not on their sum.
        QTest::newRow("a fifth quarter")
            << QSize(8192, 8192) << QVector<QByteArray>(5, pngClaiming(QSize(8192, 2048))).toList()
            << QString();
    }

    void oversizedImagesEndTheSession() {
        QFETCH(QSize, surface);
        QFETCH(QList<QByteArray>, images);
        QFETCH(QString, message);
        Session s;
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        s.pipeline.surfaceCreate(0, std::uint16_t(surface.width()), std::uint16_t(surface.height()));
        Protocol::TileList tiles;
        for (const QByteArray& image : images) {
            tiles.push_back(tile(0, 0, image));
        }
        if (!message.isEmpty()) {
            // Only the failing rows log a warning that starts with "Image". Registering the
            // warning for the other rows would make QtTest report a message that never came.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image"));
        }
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, surface.width(), surface.height())}, std::move(tiles));
        if (message.isEmpty()) {
            // The images claim more than they hold: they paint nothing, and the session goes on.
            QCOMPARE(failed.count(), 0);
            // At least the create is still queued; the images paint nothing, since the data behind
            // each claimed header is 2x2.
            QVERIFY(s.pipeline.pendingCommands().size() >= std::size_t(1));
            return;
        }
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), message);
        QCOMPARE(failed.at(0).at(1).value<uchar>(), uchar(4));
        // After the failure only the create is queued: the update is dropped whole rather than
        // queued in part.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
    }

    // Updates that repaint a whole large surface in one message, as a server of a wall of screens does,
    // are shown pixel for pixel: the images are decoded and applied a few at a time (frames are applied as
    // the connection applies them, at once when asked), never all beside the surface at once.
    void largeUpdatesAreShown_data() {
        // With firstAgain, one more tile at (0, 0) is appended after the grid, so the final
        // surface must show that tile and not the grid's first one; this checks that order
        // survives decoding in batches.
        QTest::addColumn<QSize>("surface");
        QTest::addColumn<QSize>("tileSize");
        QTest::addColumn<bool>("firstAgain"); // a last tile paints the first one's place again
        // 11520x6480 is three 3840x2160 tiles across and three down, nine in all. The 16384x8192
        // rows use eight 4096x4096 tiles, or one image the size of the surface.
        QTest::newRow("3x3 4K screens, 9 tiles of 3840x2160") << QSize(11520, 6480) << QSize(3840, 2160) << false;
        QTest::newRow("3x3 4K screens, the first painted again last")
            << QSize(11520, 6480) << QSize(3840, 2160) << true;
        QTest::newRow("16384x8192, 8 tiles of 4096x4096") << QSize(16384, 8192) << QSize(4096, 4096) << false;
        QTest::newRow("16384x8192, one image") << QSize(16384, 8192) << QSize(16384, 8192) << false;
    }

    void largeUpdatesAreShown() {
        QFETCH(QSize, surface);
        QFETCH(QSize, tileSize);
        QFETCH(bool, firstAgain);
        Session s;
        // Applying whenever the pipeline asks lets it flush decoded images in the middle of an
        // update, which is how only a few decoded images stay alive beside the surface.
        QObject::connect(&s.pipeline, &VnSurfacePipeline::frameEndRequested, &s.pipeline, [&s] { s.apply(); });
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        s.pipeline.surfaceCreate(0, std::uint16_t(surface.width()), std::uint16_t(surface.height()));
        // The create is applied first, so the update composes onto an existing surface.
        s.apply();
        // Each tile its own colour with a few lines across it, so that a tile out of place shows.
        Protocol::TileList tiles;
        QList<QPair<QRect, QImage>> expected;
        int n = 0;
        for (int y = 0; y < surface.height(); y += tileSize.height()) {
            for (int x = 0; x < surface.width(); x += tileSize.width()) {
                QImage image(tileSize, QImage::Format_RGB32);
                // Each tile index n gets its own fill; for n = 2 it is (60, 215, 77). The lines
                // repeat every 97 + n rows, so a tile shifted by a few rows also fails to match.
                image.fill(qRgb(30 * n % 256, 255 - 20 * n % 256, 77));
                for (int line = 0; line < image.height(); line += 97 + n) {
                    std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(line)), image.width(), qRgb(n, 200, 9 * n));
                }
                // Little compression: making the images is not what is measured.
                tiles.push_back(tile(x, y, encode(image, "png", 90)));
                // Opaque: the same pixels as the surface's format.
                image.reinterpretAsFormat(QImage::Format_ARGB32);
                // RGB32 already stores 0xFF in the alpha byte, so reinterpreting without
                // conversion gives exactly the bytes the ARGB32 surface should hold.
                expected.append({QRect(QPoint(x, y), tileSize), image});
                ++n;
            }
        }
        if (firstAgain) {
            QImage again(tileSize, QImage::Format_RGB32);
            again.fill(qRgb(1, 2, 3));
            tiles.push_back(tile(0, 0, encode(again, "png", 90)));
            again.reinterpretAsFormat(QImage::Format_ARGB32);
            // The later tile wins, so the repainted colour replaces the first expectation.
            expected.first().second = again;
        }
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, surface.width(), surface.height())}, std::move(tiles));
        s.apply();
        QCOMPARE(failed.count(), 0);
        const QImage& shown = s.surface(0);
        for (const auto& [where, image] : expected) {
            for (int row = 0; row < where.height(); ++row) {
                // Each tile row starts where.x() * 4 bytes into the surface scanline, four bytes
                // per ARGB32 pixel. Comparing whole rows with memcmp keeps the check of over a
                // hundred million pixels fast.
                const uchar* line = shown.constScanLine(where.y() + row) + where.x() * 4;
                if (std::memcmp(line, image.constScanLine(row), std::size_t(where.width()) * 4) != 0) {
                    QFAIL(qPrintable(QStringLiteral("row %1 of the tile at %2,%3 differs")
                                         .arg(row)
                                         .arg(where.x())
                                         .arg(where.y())));
                }
            }
        }
    }

    // The requested rect spans nearly the whole int16 range around a 100x50 surface; the 64x64 red
    // tile at (80, 40) overlaps the surface by only 20x10.
    void composedImageStaysInsideSurface() {
        Session s;
        s.pipeline.surfaceCreate(0, 100, 50);
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        s.pipeline.imageCodecUpdate(4, 0, {rect(-30000, -30000, 65535, 65535)},
                                    {tile(80, 40, encode(picture, "png"))});
        // The pending update already holds its image before apply, so decoding and clipping happen
        // when the message is handled.
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.pipeline.pendingCommands().back());
        QVERIFY(update && update->image);
        // The stored image is cut to the surface, 100 - 80 by 50 - 40, so no memory is held for
        // pixels off the surface.
        QCOMPARE(update->image->size(), QSize(20, 10));
        QCOMPARE(update->region, QRegion(80, 40, 20, 10));
        s.apply();
        QCOMPARE(s.surface(0).pixel(99, 49), qRgb(255, 0, 0));
        // (79, 49) lies just left of the tile, so it stays black.
        QCOMPARE(s.surface(0).pixel(79, 49), qRgb(0, 0, 0));
    }

    void updateOfUnknownSurfaceFailsWhenApplied() {
        Session s;
        QImage picture(8, 8, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        // Surface 3 was never created, yet the update is queued; the unknown surface is found only
        // when the commands are applied.
        s.pipeline.imageCodecUpdate(4, 3, {rect(0, 0, 8, 8)}, {tile(0, 0, encode(picture, "png"))});
        QTest::ignoreMessage(QtWarningMsg,
                             "In VnServerConnection::applyCommands failed to apply command list");
        QVERIFY(s.apply());
        // The failed update leaves no change record.
        QVERIFY(s.changes.empty());
    }

    // Rows give the negotiated codecs, the codec used, whether its format name is removed, and the
    // failure message expected.
    void invalidCodecEndsTheSession_data() {
        QTest::addColumn<QSet<Byte>>("negotiated");
        QTest::addColumn<Byte>("codec");
        QTest::addColumn<bool>("withoutName");
        QTest::addColumn<QString>("message");
        QTest::newRow("jpeg not negotiated") << QSet<Byte>{2, 4} << Byte(3) << false << "invalid codec 3";
        // Png is negotiated but has no format name to decode with, so it counts as an invalid
        // codec just the same.
        QTest::newRow("png without a format name") << AllCodecs << Byte(4) << true << "invalid codec 4";
        QTest::newRow("rfx7 not negotiated") << QSet<Byte>{3, 7} << Byte(2) << false << "invalid codec 2";
        // Negotiating 7 alone does not allow a progressive update: the message names codec 2, so
        // progressive RFX7 needs 2 negotiated as well.
        QTest::newRow("progressive without rfx7") << QSet<Byte>{7} << Byte(7) << false << "invalid codec 2";
    }

    void invalidCodecEndsTheSession() {
        QFETCH(QSet<Byte>, negotiated);
        QFETCH(Byte, codec);
        QFETCH(bool, withoutName);
        QFETCH(QString, message);
        Session s(negotiated);
        if (withoutName) {
            auto names = VnSurfacePipeline::defaultCodecFormatNames();
            names.remove(codec);
            s.pipeline.setCodecFormatNames(names);
        }
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        s.pipeline.surfaceCreate(0, 64, 64);
        // Codecs 2 and 7 go through rfx7Update, whose last argument marks the update as
        // progressive; the others go through imageCodecUpdate with no tiles.
        if (codec == 2 || codec == 7) {
            s.pipeline.rfx7Update(0, {}, {}, {}, {rect(0, 0, 64, 64)}, {}, codec == 7);
        } else {
            s.pipeline.imageCodecUpdate(codec, 0, {rect(0, 0, 64, 64)}, {});
        }
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), message);
        QCOMPARE(failed.at(0).at(1).value<uchar>(), uchar(4));
        // Only the create stays queued; the rejected update adds nothing.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
    }

    void progressiveWithoutNegotiationIsDropped() {
        Session s(QSet<Byte>{2});
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        s.pipeline.surfaceCreate(0, 64, 64);
        // A progressive update with only 2 negotiated is dropped without a failure, unlike the row
        // in invalidCodecEndsTheSession where only 7 is negotiated.
        s.pipeline.rfx7Update(0, {}, {}, {}, {rect(0, 0, 64, 64)}, {tile(0, 0, "xx")}, true);
        QCOMPARE(failed.count(), 0);
        // Only the create is queued.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
    }

    // Sizes are checked when the message arrives; the session ends before anything is allocated.
    void oversizedSurfacesEndTheSession_data() {
        // Each message is {kind, id, width, height}; queuedBeforeFailure counts the earlier
        // commands that stay queued.
        QTest::addColumn<QList<QList<int>>>("messages"); // {kind, id, width, height}: 0 create, 1 resize
        QTest::addColumn<int>("queuedBeforeFailure");
        QTest::addColumn<QString>("message");
        const QString memory =
            QStringLiteral("The server asked for more surface memory than the viewer allows.");
        // Across the rows a side of 16384 is accepted and 16385 is refused; 1x65535 is refused for
        // its height even though its area is small.
        QTest::newRow("create too wide")
            << QList<QList<int>>{{0, 1, 16385, 1}} << 0 << "surface 1 too large: 16385x1";
        QTest::newRow("create too tall")
            << QList<QList<int>>{{0, 1, 1, 65535}} << 0 << "surface 1 too large: 1x65535";
        QTest::newRow("resize too wide")
            << QList<QList<int>>{{0, 1, 10, 10}, {1, 1, 16385, 10}} << 1 << "surface 1 too large: 16385x10";
        // 16384x16384 is refused, while the "all the total" row accepts 16384x8192, so one surface
        // may not exceed the memory allowed for all surfaces.
        QTest::newRow("largest sides, more than all surfaces may hold")
            << QList<QList<int>>{{0, 1, 16384, 16384}} << 0 << "surface 1 too large: 16384x16384";
        QTest::newRow("resized to largest sides")
            << QList<QList<int>>{{0, 1, 16384, 10}, {1, 1, 16384, 8193}} << 1 << "surface 1 too large: 16384x8193";
        // The first surface takes the whole total, so even a 1x1 second surface ends the session
        // with the memory message rather than a size message.
        QTest::newRow("all the total, then one pixel more")
            << QList<QList<int>>{{0, 1, 16384, 8192}, {0, 2, 1, 1}} << 1 << memory;
        QTest::newRow("fifth quarter over the total") << QList<QList<int>>{{0, 1, 16384, 2048},
                                                                           {0, 2, 16384, 2048},
                                                                           {0, 3, 16384, 2048},
                                                                           {0, 4, 16384, 2048},
                                                                           {0, 5, 1, 1}}
                                                      << 4 << memory;
        // Two half-total surfaces fill the total. Growing the second by one row crosses it, and
        // the two creates stay queued.
        QTest::newRow("resize past the total")
            << QList<QList<int>>{{0, 1, 16384, 4096}, {0, 2, 16384, 4096}, {1, 2, 16384, 4097}} << 2
            << memory;
    }

    void oversizedSurfacesEndTheSession() {
        QFETCH(QList<QList<int>>, messages);
        QFETCH(int, queuedBeforeFailure);
        QFETCH(QString, message);
        // Only the total-memory failures log a warning starting with "Surface"; the size failures
        // log nothing the test has to absorb.
        if (message.startsWith(QLatin1String("The server"))) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Surface"));
        }
        Session s;
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        for (const QList<int>& m : messages) {
            if (m[0] == 0) {
                s.pipeline.surfaceCreate(std::uint32_t(m[1]), std::uint16_t(m[2]), std::uint16_t(m[3]));
            } else {
                s.pipeline.surfaceResize(std::uint32_t(m[1]), std::uint16_t(m[2]), std::uint16_t(m[3]));
            }
        }
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(1).value<uchar>(), uchar(4));
        QCOMPARE(failed.at(0).at(0).toString(), message);
        // The refused message itself queues nothing.
        QCOMPARE(int(s.pipeline.pendingCommands().size()), queuedBeforeFailure);
        // Nothing more is handled once the session is over.
        s.pipeline.surfaceCreate(9, 1, 1);
        s.pipeline.surfaceCopy(1, {rect(0, 0, 1, 1)}, 1, {});
        QCOMPARE(int(s.pipeline.pendingCommands().size()), queuedBeforeFailure);
        QCOMPARE(failed.count(), 1);
    }

    // Destroying or shrinking a surface gives its memory back to the total.
    void freedSurfaceMemoryCanBeReused() {
        Session s;
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        // This create takes the whole total that the oversized-surface rows show to be the limit.
        s.pipeline.surfaceCreate(1, 16384, 8192);
        s.pipeline.surfaceDestroy(1);
        s.pipeline.surfaceCreate(2, 16384, 8192);
        // Shrinking surface 2 to 16384x4096 frees half the total, which surface 3 then takes,
        // bringing the total back to full.
        s.pipeline.surfaceResize(2, 16384, 4096);
        s.pipeline.surfaceCreate(3, 16384, 4096);
        // A create for an existing id changes nothing, so it costs nothing either.
        s.pipeline.surfaceCreate(3, 16384, 8192);
        // No failure, so the destroy and the shrink were credited before each later create was
        // checked.
        QCOMPARE(failed.count(), 0);
    }

    // Surfaces that come and go, or change size again and again, before the queued commands are
    // applied: a surface that nothing used goes with its create, and resizes in a row become one.
    void churnBetweenAppliesCostsNothing() {
        Session s;
        // Nothing uses these surfaces, so each create, resize and destroy cancels out and the
        // queue stays empty.
        for (std::uint32_t id = 10; id < 1010; ++id) {
            s.pipeline.surfaceCreate(id, 1920, 1080);
            s.pipeline.surfaceResize(id, 3840, 2160);
            s.pipeline.surfaceDestroy(id);
        }
        QVERIFY(s.pipeline.pendingCommands().empty());
        s.pipeline.surfaceCreate(1, 64, 64);
        for (int i = 0; i < 1000; ++i) {
            s.pipeline.surfaceResize(1, std::uint16_t(100 + i % 7), std::uint16_t(100 + i % 5));
        }
        // The thousand resizes fold into the create, leaving one create at the final size.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
        QVERIFY(s.apply());
        for (int i = 0; i < 1000; ++i) {
            s.pipeline.surfaceResize(1, std::uint16_t(50 + i % 7), std::uint16_t(50 + i % 5));
        }
        // The surface has already been applied, so the thousand resizes become one resize; the
        // last one, i = 999, gives 55x54.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
        // What the smallest of them cut off stays cut off.
        s.pipeline.imageCodecUpdate(4, 1, {rect(0, 0, 64, 64)},
                                    {tile(0, 0, encode(patternImage(QSize(64, 64)), "png"))});
        QVERIFY(s.apply());
        // The three resizes fold into one, yet the surface must still lose everything right of
        // column 10, as if each had been applied in turn.
        s.pipeline.surfaceResize(1, 20, 64);
        s.pipeline.surfaceResize(1, 10, 64);
        s.pipeline.surfaceResize(1, 64, 64);
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(1));
        QVERIFY(s.apply());
        QCOMPARE(s.surface(1).size(), QSize(64, 64));
        // Column 9 lies within the narrowest width, 10, and row 30 within the 54 rows kept
        // earlier, so it keeps the pattern; column 10 was cut off and comes back black.
        QCOMPARE(s.surface(1).pixel(9, 30), patternImage(QSize(64, 64)).pixel(9, 30));
        QCOMPARE(s.surface(1).pixel(10, 30), qRgb(0, 0, 0));
        // A surface that another was copied from, or that was drawn on, stays until its destroy.
        s.pipeline.surfaceCreate(2, 64, 64);
        s.pipeline.surfaceCopy(2, {rect(0, 0, 8, 8)}, 1, {});
        s.pipeline.surfaceDestroy(2);
        s.pipeline.surfaceCreate(3, 64, 64);
        s.pipeline.imageCodecUpdate(4, 3, {rect(0, 0, 8, 8)},
                                    {tile(0, 0, encode(patternImage(QSize(8, 8)), "png"))});
        s.pipeline.surfaceDestroy(3);
        // Six commands: surface 2's create, copy and destroy, and surface 3's create, update and
        // destroy, since both surfaces were used before they went.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(6));
        // A create for a surface that exists is no new surface: the destroy after it stays.
        s.pipeline.surfaceCreate(1, 64, 64);
        s.pipeline.surfaceDestroy(1);
        // The create of the existing surface 1 is queued and fails when applied, so the destroy
        // after it is kept too, making eight.
        QCOMPARE(s.pipeline.pendingCommands().size(), std::size_t(8));
        QTest::ignoreMessage(QtWarningMsg,
                             "In VnServerConnection::applyCommands failed to apply command list");
        // Applying logs the failure of that create, yet the rest of the list applies and every
        // surface ends destroyed.
        QVERIFY(s.apply());
        QVERIFY(s.surfaces.empty());
    }

    // Whatever the messages, applying them together at frame ends, as the connection does, leaves the
    // surfaces exactly as applying them one by one does: merged and dropped commands, and pixels made
    // in advance, change nothing anybody can see.
    void mergedCommandsLeaveTheSameSurfaces_data() {
        // Fixed seeds keep the random runs reproducible.
        QTest::addColumn<unsigned>("seed");
        for (unsigned seed = 1; seed <= 4; ++seed) {
            QTest::addRow("seed %u", seed) << seed;
        }
    }

    void mergedCommandsLeaveTheSameSurfaces() {
        QFETCH(unsigned, seed);
        std::mt19937 random(seed);
        auto pick = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        // No larger than any surface may take (a tile's slack beyond its size).
        const QByteArray picture = encode(patternImage(QSize(64, 64), 0x90), "png");
        // Random commands often fail when applied, for example a destroy of a surface that does
        // not exist, so warnings are frequent here.
        const QuietMessages quiet;
        Session eachAlone;
        Session together;
        QSignalSpy failed(&together.pipeline, &VnSurfacePipeline::failed);
        // together applies only when its pipeline asks, at deferred frame ends or when a queue
        // bound is reached; eachAlone applies after every step.
        connect(&together.pipeline, &VnSurfacePipeline::frameEndRequested, this, [&] { together.apply(); });
        std::uint16_t frameId = 0;
        const auto compare = [&] {
            QCOMPARE(together.surfaces.size(), eachAlone.surfaces.size());
            for (const auto& [id, image] : eachAlone.surfaces) {
                QVERIFY(together.surfaces.count(id) == 1);
                QCOMPARE(together.surface(id), *image);
            }
        };
        for (int step = 0; step < 1000; ++step) {
            // Ids 0 to 2 keep collisions frequent, so creates, copies, updates and destroys keep
            // hitting existing surfaces.
            const auto id = std::uint32_t(pick(0, 2));
            // One side in six is zero, which exercises surfaces with no pixels.
            const auto side = [&] { return std::uint16_t(pick(0, 5) == 0 ? 0 : pick(1, 90)); };
            // Kinds 0 to 9 give creates 20%, destroys 20%, resizes 30%, copies 10% and image
            // updates 20%.
            const int kind = pick(0, 9);
            const std::uint16_t width = side();
            const std::uint16_t height = side();
            const Protocol::Rect from = rect(pick(0, 20), pick(0, 20), pick(1, 20), pick(1, 20));
            const auto other = std::uint32_t(pick(0, 2));
            const Protocol::Offset offset{std::int16_t(pick(-10, 30)), std::int16_t(pick(-10, 30))};
            const QPoint at(pick(-20, 20), pick(-20, 20));
            // Every random value is drawn before this loop, so both sessions get exactly the same
            // message.
            for (Session* session : {&eachAlone, &together}) {
                VnSurfacePipeline& p = session->pipeline;
                if (kind <= 1) {
                    p.surfaceCreate(id, width, height);
                } else if (kind <= 3) {
                    p.surfaceDestroy(id);
                } else if (kind <= 6) {
                    p.surfaceResize(id, width, height);
                } else if (kind == 7) {
                    p.surfaceCopy(id, {from}, other, offset);
                } else {
                    p.imageCodecUpdate(4, id, {rect(0, 0, 90, 90)}, {tile(at.x(), at.y(), picture)});
                }
            }
            eachAlone.apply();
            // About one step in ten ends a frame without comparing, which leaves an apply
            // scheduled for later.
            if (pick(0, 9) == 0) {
                // Applied once the messages in hand are handled, or before the next update is decoded.
                together.pipeline.frameEnd(frameId++);
            }
            // About one step in thirty, and always the last step, ends a frame and compares;
            // processEvents lets the deferred apply run first.
            if (pick(0, 29) == 0 || step == 999) {
                together.pipeline.frameEnd(frameId++);
                QCoreApplication::processEvents();
                compare();
                if (QTest::currentTestFailed()) {
                    return;
                }
            }
        }
        // Sides stay within every limit here, so a failed signal would come from the merging
        // itself.
        QCOMPARE(failed.count(), 0);
    }

    // Frames that end while more messages are already in are applied together once those are handled,
    // and then acknowledged in order; an update waits for no decode before the frames ahead of it are
    // applied and acknowledged. However fast they come, frames are acknowledged in bounded groups.
    void framesEndedTogetherAreAppliedTogether() {
        Session s;
        // Applies and acknowledgements share one list, so their relative order is checked as well.
        QList<int> events; // -1: the queued commands applied; otherwise the frame acknowledged
        connect(&s.pipeline, &VnSurfacePipeline::frameEndRequested, this, [&] {
            s.apply();
            events << -1;
        });
        connect(&s.pipeline, &VnSurfacePipeline::acknowledgeFrame, this,
                [&](std::uint16_t id) { events << id; });
        s.pipeline.surfaceCreate(0, 64, 64);
        s.pipeline.frameEnd(1);
        s.pipeline.surfaceResize(0, 32, 32);
        s.pipeline.frameEnd(2);
        s.pipeline.frameEnd(3);
        // Frame ends are deferred: nothing is applied or acknowledged until the event loop runs.
        QVERIFY(events.isEmpty());
        // QTRY_COMPARE spins the event loop; one apply covers all three frames, which are then
        // acknowledged in order.
        QTRY_COMPARE(events, (QList<int>{-1, 1, 2, 3}));
        QCOMPARE(s.surface(0).size(), QSize(32, 32));
        // The create and the resize became one create of 32x32, so there is one change.
        QCOMPARE(s.changes.size(), std::size_t(1));

        s.pipeline.surfaceResize(0, 16, 16);
        s.pipeline.frameEnd(4);
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 8, 8)},
                                    {tile(0, 0, encode(patternImage(QSize(8, 8)), "png"))});
        // With no event loop run, the image update forces frame 4's commands to apply and frame 4
        // to be acknowledged before the update is handled.
        QCOMPARE(events.mid(4), (QList<int>{-1, 4}));
        QCOMPARE(s.surface(0).size(), QSize(16, 16));
        s.pipeline.frameEnd(5);
        QTRY_COMPARE(events.mid(6), (QList<int>{-1, 5}));
        // Once frame 5 is applied, the decoded tile is on the surface.
        QCOMPARE(s.surface(0).pixel(7, 7), patternImage(QSize(8, 8)).pixel(7, 7));

        events.clear();
        // Ending MaxDeferredFrames frames without returning to the event loop reaches the bound.
        for (int i = 0; i < VnSurfacePipeline::MaxDeferredFrames; ++i) {
            s.pipeline.frameEnd(std::uint16_t(i));
        }
        // At the bound, one apply and every acknowledgement happen synchronously.
        QCOMPARE(events.size(), VnSurfacePipeline::MaxDeferredFrames + 1);
        QCOMPARE(events.first(), -1);
        QCOMPARE(events.last(), VnSurfacePipeline::MaxDeferredFrames - 1);
        // Running the event loop adds nothing, so no deferred apply was left scheduled.
        QTest::qWait(0);
        QCOMPARE(events.size(), VnSurfacePipeline::MaxDeferredFrames + 1);
    }

    void ignoreFrameAppliesEveryPaintAtOnce() {
        Session s;
        QSignalSpy requested(&s.pipeline, &VnSurfacePipeline::frameEndRequested);
        s.pipeline.surfaceCreate(0, 64, 64);
        s.pipeline.surfaceCopy(0, {rect(0, 0, 8, 8)}, 0, {8, 8});
        QCOMPARE(requested.count(), 0);

        // With ignoreFrame set, each paint asks for an apply at once instead of waiting for a
        // frame end; a create still does not.
        s.pipeline.setIgnoreFrame(true);
        s.pipeline.surfaceCreate(1, 8, 8);
        QCOMPARE(requested.count(), 0);
        s.pipeline.surfaceCopy(0, {rect(0, 0, 8, 8)}, 1, {0, 0});
        QCOMPARE(requested.count(), 1);
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 8, 8)}, {});
        QCOMPARE(requested.count(), 2);
        s.pipeline.rfx7Update(0, {}, {}, {}, {rect(0, 0, 8, 8)}, {}, false);
        QCOMPARE(requested.count(), 3);
    }

    // Without a frame end, queued images beyond the cap are applied early rather than piling up.
    void queuedImagesAreBounded() {
        Session s;
        QSignalSpy requested(&s.pipeline, &VnSurfacePipeline::frameEndRequested);
        s.pipeline.surfaceCreate(0, 8192, 4096);
        QImage whole(8192, 4096, QImage::Format_RGB32);
        whole.fill(Qt::red);
        // Each update an image of the whole surface, 128 MiB.
        const QByteArray png = encode(whole, "png");
        // Releases the source image's 128 MiB before the updates are decoded.
        whole = QImage();
        for (int i = 0; i < 3; ++i) {
            s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 8192, 4096)}, {tile(0, 0, png)});
        }
        // Three decoded images the size of the surface pass the bound on queued images, so the
        // pipeline asks for an early apply once.
        QCOMPARE(requested.count(), 1);
        s.apply();
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 8192, 4096)}, {tile(0, 0, png)});
        // The apply emptied the queue, so a single further image stays under the bound.
        QCOMPARE(requested.count(), 1);
    }

    void queuedCommandsAreBounded() {
        Session s;
        QSignalSpy requested(&s.pipeline, &VnSurfacePipeline::frameEndRequested);
        // Destroys of surfaces never created still queue, so this fills the queue to
        // MaxPendingCommands without a request.
        for (int i = 0; i < VnSurfacePipeline::MaxPendingCommands; ++i) {
            s.pipeline.surfaceDestroy(std::uint32_t(i));
        }
        QCOMPARE(requested.count(), 0);
        // One command past the bound triggers the request.
        s.pipeline.surfaceDestroy(0);
        QCOMPARE(requested.count(), 1);
    }

    void tileJobsInFlightAreBounded() {
        Session s;
        // With one decode thread, jobs would pile up if the pipeline did not bound them.
        s.pipeline.decodePool()->setMaxThreadCount(1);
        s.pipeline.surfaceCreate(0, 512, 512);
        QImage dot(1, 1, QImage::Format_ARGB32);
        dot.fill(Qt::red);
        const QByteArray png = encode(dot, "png");
        Protocol::TileList tiles;
        for (int i = 0; i < 2000; ++i) {
            // The 1x1 tiles fill rows of 512 from the left; tile 1999 lands at (463, 3).
            tiles.push_back(tile(i % 512, i / 512, png));
        }
        VnTileDecoderRunnable::resetPeakLiveJobs();
        s.pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 512, 512)}, std::move(tiles));
        // The peak counter records the most decode jobs that existed at once during the update.
        QVERIFY(VnTileDecoderRunnable::peakLiveJobs() <= s.pipeline.maxJobsInFlight());
        s.apply();
        // The last tile still painted at (463, 3), so bounding the jobs does not drop tiles.
        QCOMPARE(s.surface(0).pixel(1999 % 512, 1999 / 512), qRgb(255, 0, 0));
    }

    // A session being stopped does not wait for the decode of updates that nobody will see: the
    // update in hand stops decoding after the tiles already started, later ones are dropped.
    void decodingEndsWhenTheSessionStops() {
        QThread network;
        network.start();
        VnSurfacePipeline pipeline;
        pipeline.setNegotiatedCodecs(AllCodecs);
        pipeline.decodePool()->setMaxThreadCount(1);
        // Moved to another thread, so interrupting that thread can stop the pipeline mid-update,
        // as a stopping session does.
        pipeline.moveToThread(&network);
        QImage noise(1024, 1024, QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y) {
            for (int x = 0; x < noise.width(); ++x) {
                noise.setPixel(x, y, qRgb((x * 7) ^ y, (y * 13) ^ x, x + y));
            }
        }
        const QByteArray png = encode(noise, "png");
        // 64 tiles of 4 MB each, decoded a few at a time.
        Protocol::TileList tiles;
        for (int i = 0; i < 64; ++i) {
            tiles.push_back(tile(i % 8 * 1024, i / 8 * 1024, png));
        }
        std::atomic<bool> started{false};
        QRegion painted;
        std::size_t queuedAfterStop = 0;
        // Runs on the network thread; the main thread waits only until the update has started.
        QMetaObject::invokeMethod(&pipeline, [&] {
            pipeline.surfaceCreate(0, 8192, 8192);
            started = true;
            pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 8192, 8192)}, std::move(tiles));
            // The update's region shows how many tiles were decoded before the interruption.
            painted =
                std::static_pointer_cast<Surface::UpdateCommand>(pipeline.pendingCommands().back())->region;
            const std::size_t queued = pipeline.pendingCommands().size();
            pipeline.imageCodecUpdate(4, 0, {rect(0, 0, 1024, 1024)}, {tile(0, 0, png)});
            pipeline.surfaceCreate(1, 64, 64);
            queuedAfterStop = pipeline.pendingCommands().size() - queued;
            // Moved back before its thread ends, so the stack object is destroyed on the thread
            // that created it.
            pipeline.moveToThread(QCoreApplication::instance()->thread());
        });
        QVERIFY(QTest::qWaitFor([&] { return started.load(); }, 10000));
        // Interruption is requested while the 64 tiles are still decoding; quit then ends the
        // thread's event loop once the queued lambda returns.
        network.requestInterruption();
        network.quit();
        // The thread has to finish, which means the update in hand stopped early enough to return.
        QVERIFY(network.wait(120000));
        QVERIFY2(painted != QRegion(0, 0, 8192, 8192), "every tile was decoded");
        // After the stop, the second update and the create queued nothing.
        QCOMPARE(queuedAfterStop, std::size_t(0));
    }

    void tileCacheFollowsTheSurface() {
        Session s;
        s.pipeline.surfaceCreate(1, 200, 200);
        for (int x : {0, 64, 128, 192}) {
            // Marks cache entries at four x positions along row 0 of surface 1.
            s.pipeline.tileCacheEntry(1, std::int16_t(x), 0).hasCoefficients = 1;
        }
        // Entries at or past the new width of 100 are removed: 0 and 64 stay, 128 and 192 go.
        s.pipeline.surfaceResize(1, 100, 200);
        QVERIFY(s.pipeline.tileCache().find(1, 0, 0));
        QVERIFY(s.pipeline.tileCache().find(1, 64, 0));
        QVERIFY(!s.pipeline.tileCache().find(1, 128, 0));
        QVERIFY(!s.pipeline.tileCache().find(1, 192, 0));

        s.pipeline.surfaceCreate(1, 10, 10); // fails when applied, yet the cache starts over
        // The cache is cleared when the create message arrives, not when it is applied.
        QCOMPARE(s.pipeline.tileCache().size(1), std::size_t(0));
        // Creates an entry again, so the destroy has something to clear.
        s.pipeline.tileCacheEntry(1, 0, 0);
        s.pipeline.surfaceDestroy(1);
        QCOMPARE(s.pipeline.tileCache().size(1), std::size_t(0));
    }

    // Rects united pairwise give the same region as adding them one by one.
    void regionFromManyRects() {
        Protocol::RectList rects;
        QRegion expected;
        for (int i = 0; i < 3000; ++i) {
            // Positions wrap through a 1900x1060 area, with x down to -20, so rects overlap and
            // some start left of zero; the expected region keeps those negative parts.
            rects.push_back(rect((i * 37) % 1900 - 20, (i * 91) % 1060, 3 + i % 5, 2 + i % 3));
            expected += QRect(rects.back().x, rects.back().y, rects.back().width, rects.back().height);
        }
        bool ok = false;
        // regionFromRects sets ok to true when it builds the region.
        QCOMPARE(VnSurfacePipeline::regionFromRects(rects, &ok), expected);
        QVERIFY(ok);
        // A zero-width rect adds nothing; the ok pointer can be left out.
        QVERIFY(VnSurfacePipeline::regionFromRects({rect(5, 5, 0, 10)}).isEmpty());
    }

    // A few thousand crossing strips, some 30 kB on the wire, would unite into millions of rects: the
    // message ends the session instead, whatever carries the region.
    void crossingStripsEndTheSession_data() {
        QTest::addColumn<int>("kind"); // 0 copy, 1 image update, 2 RFX7 update
        QTest::newRow("copy") << 0;
        QTest::newRow("image update") << 1;
        QTest::newRow("rfx7 update") << 2;
    }

    void crossingStripsEndTheSession() {
        QFETCH(int, kind);
        Protocol::RectList strips;
        // 2000 rows on every other line and 2000 columns on every other column, each crossing the
        // whole 4096x4096 surface.
        for (int i = 0; i < 2000; ++i) {
            strips.push_back(rect(0, 2 * i, 4096, 1));
            strips.push_back(rect(2 * i, 0, 1, 4096));
        }
        Session s;
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        s.pipeline.surfaceCreate(1, 4096, 4096);
        QImage dot(1, 1, QImage::Format_ARGB32);
        dot.fill(Qt::red);
        if (kind == 0) {
            s.pipeline.surfaceCopy(1, strips, 1, {0, 0});
        } else if (kind == 1) {
            s.pipeline.imageCodecUpdate(4, 1, strips, {tile(0, 0, encode(dot, "png"))});
        } else {
            s.pipeline.rfx7Update(1, {}, {}, {}, strips, {}, false);
        }
        // Every kind of message is refused on arrival with the same message naming the surface.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("region of surface 1 too complex"));
        QCOMPARE(failed.at(0).at(1).value<uchar>(), uchar(4));
        QCOMPARE(int(s.pipeline.pendingCommands().size()), 1); // the create only
    }
};

// QTEST_MAIN supplies main and the application object that the signal spies, event loop and
// threads need.
QTEST_MAIN(TestSurfacePipeline)
#include "tst_surfacepipeline.moc"
