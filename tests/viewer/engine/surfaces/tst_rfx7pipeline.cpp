/*
 * Drives VnSurfacePipeline through RFX7 and image-codec updates and checks the surfaces it builds
 * against a plain serial decoder. Each test builds a Session and queues surface messages on its
 * pipeline. It then calls apply, so the queued commands land in the Session's surface map and
 * change list before anything is inspected; a few tests read pendingCommands before applying
 * instead. Reference redraws the same tiles one by one with decodeRfx7Tile onto a black image, so
 * a pipeline that decodes on a thread pool must match serial decoding pixel for pixel. Other tests
 * count jobs, work buffers, cache entries, composed image sizes and memory against the pipeline's
 * bounds, and one feeds random valid and broken messages.
 */
#include "rfx7-encoder/Rfx7Encoder.h"
#include "rfx7-encoder/Rfx7TestImage.h"
#include "viewer/engine/surfaces/VnDecoderRunnables.h"
#include "viewer/engine/surfaces/VnSurfacePipeline.h"

#include "QuietMessages.h"

#include <QSignalSpy>
#include <QtTest>

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <map>
#include <memory>
#include <random>

using Protocol::Byte;

namespace {

// Codec sets passed to setNegotiatedCodecs. These tests treat the presence of 7 as turning the
// progressive tile cache on: frameMatchesTheDecoder expects 15 cache entries with WithCache and
// none with WithoutCache.
const QSet<Byte> WithCache{2, 7};
const QSet<Byte> WithoutCache{2};

// Bundles one pipeline with the surface map and change list it applies into. Messages only queue
// commands, so apply must run before surface() or changes show their effect, and surface() expects
// the id to exist after that apply.
struct Session {
    explicit Session(const QSet<Byte>& codecs) { pipeline.setNegotiatedCodecs(codecs); }
    bool apply() { return pipeline.applyCommands(surfaces, changes); }
    const QImage& surface(Surface::SurfaceId id) { return *surfaces.at(id); }

    VnSurfacePipeline pipeline;
    Surface::SurfaceMap surfaces;
    Surface::CommandList changes;
};

// Narrows to the protocol's 16-bit fields with plain casts; every value these tests pass fits, the
// largest being a width of 16384 in the budget test.
Protocol::Rect rect(int x, int y, int width, int height) {
    return Protocol::Rect{std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
}

// Takes the encoded bytes by value so callers can move them in; a tile's position is its top-left
// corner, which need not lie on the 64-pixel grid.
Protocol::Tile tile(int x, int y, std::vector<std::uint8_t> bytes) {
    return Protocol::Tile{std::int16_t(x), std::int16_t(y), std::move(bytes)};
}

// The 64x64 block of a picture at (x, y), padded with the edge colour where the picture ends.
QImage block(const QImage& picture, int x, int y) {
    // Pixels the picture does not cover keep a fixed grey (90, 90, 90). For a 300x170 picture,
    // block(picture, 256, 128) copies columns 0..43 and rows 0..41 and leaves the rest grey.
    QImage b(64, 64, QImage::Format_ARGB32);
    b.fill(qRgb(90, 90, 90));
    for (int row = 0; row < 64; ++row) {
        for (int col = 0; col < 64; ++col) {
            if (picture.rect().contains(x + col, y + row)) {
                b.setPixel(col, row, picture.pixel(x + col, y + row));
            }
        }
    }
    return b;
}

// Reads the image's ARGB32 words straight from its buffer, with bytesPerLine as the row stride,
// and encodes all three channels with kRfx7TypicalQuant; alpha is dropped unless
// Rfx7Alpha::Include is passed.
std::vector<std::uint8_t> encodeBlock(const QImage& b, Rfx7Alpha alpha = Rfx7Alpha::Omit) {
    return encodeRfx7Tile(reinterpret_cast<const std::uint32_t*>(b.constBits()), b.bytesPerLine(),
                          kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant, alpha);
}

// A QImage built on external data does not own it, and pixels is destroyed on return, so copy()
// takes a deep copy while the vector is still alive.
QImage desktop(int width, int height) {
    const std::vector<std::uint32_t> pixels = rfx7DesktopImage(width, height);
    return QImage(reinterpret_cast<const uchar*>(pixels.data()), width, height, width * 4,
                  QImage::Format_ARGB32)
        .copy();
}

// What the client must show: every tile decoded one after another, in message order, with one cache
// entry per tile key (or none), painted over black.
class Reference {
public:
    // Starts black, so pixels that no decoded tile reaches compare with the surfaces' untouched
    // pixels, which corruptTilePaintsNothing expects to be black.
    Reference(QSize size, bool cache)
        : m_image(size, QImage::Format_ARGB32)
        , m_cache(cache) {
        m_image.fill(Qt::black);
    }

    // Mirrors one tile of an update. With progressive set, the entry keeps its earlier
    // coefficients, so a refinement adds to them. Otherwise hasCoefficients is cleared first, so
    // the tile decodes from scratch while still storing its result in the entry.
    void decode(const Protocol::Tile& t, bool progressive) {
        Rfx7TileCacheEntry* entry = nullptr;
        if (m_cache) {
            // operator[] creates an empty entry on first use, so every position decoded with the
            // cache on leaves an entry, even if its decode then fails.
            entry = &m_entries[rfx7TileKey(t.x, t.y)];
            if (!progressive) {
                entry->hasCoefficients = 0;
            }
        }
        // The tile is decoded into its own 64x64 image and copied afterwards, because its position
        // may lie partly outside m_image.
        QImage pixels(64, 64, QImage::Format_ARGB32);
        const Rfx7DecodeResult r =
            decodeRfx7Tile(m_work, t.data.data(), t.data.size(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                           kRfx7TypicalQuant, entry, pixels.bits(), pixels.bytesPerLine());
        // A tile that fails to decode paints nothing, leaving whatever earlier tiles drew there.
        if (!r.ok()) {
            return;
        }
        // Copies pixel by pixel, clipped to m_image, so a tile at (-32, -32) or past the right
        // edge adds only its overlapping part; later tiles overwrite earlier ones.
        for (int row = 0; row < 64; ++row) {
            for (int col = 0; col < 64; ++col) {
                if (m_image.rect().contains(t.x + col, t.y + row)) {
                    m_image.setPixel(t.x + col, t.y + row, pixels.pixel(col, row));
                }
            }
        }
    }

    const QImage& image() const { return m_image; }
    // Lets tests compare the pipeline's cache entry count and coefficients with what serial
    // decoding built.
    const std::map<std::uint32_t, Rfx7TileCacheEntry>& entries() const { return m_entries; }

private:
    QImage m_image;
    bool m_cache;
    // One work buffer reused across every decode this reference makes.
    Rfx7WorkBuffer m_work;
    // Ordered by key; sameKeyTilesDecodeInOrder reads a key's low 16 bits as x and its high 16
    // bits as y.
    std::map<std::uint32_t, Rfx7TileCacheEntry> m_entries;
};

// Compares sizes first, then every pixel including alpha, and stops at the first mismatch,
// printing both values as eight hex digits.
void verifyEqual(const QImage& actual, const QImage& expected) {
    QCOMPARE(actual.size(), expected.size());
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (actual.pixel(x, y) != expected.pixel(x, y)) {
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(actual.pixel(x, y), 8, 16, QChar('0'))
                                     .arg(expected.pixel(x, y), 8, 16, QChar('0'))));
            }
        }
    }
}

} // namespace

// Each slot builds its own Session, so no pipeline state carries over between tests. Only the
// static job and work-buffer counters are shared, which is why tests reset them or take
// differences.
class TestRfx7Pipeline : public QObject {
    Q_OBJECT

private slots:
    // A whole frame, including edge tiles that reach past the surface, gives the decoder's pixels.
    void frameMatchesTheDecoder_data() {
        // Rows vary the cache, the pool size and the requested area; the tiles always cover the
        // whole 300x170 surface.
        QTest::addColumn<QSet<Byte>>("codecs");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QRect>("request");
        const QRect whole(0, 0, 300, 170);
        QTest::newRow("cache, 4 threads") << WithCache << 4 << whole;
        QTest::newRow("no cache, 1 thread") << WithoutCache << 1 << whole;
        // Every tile then reaches past the composed image.
        QTest::newRow("part of the surface, 4 threads") << WithoutCache << 4 << QRect(37, 21, 190, 120);
        QTest::newRow("part of the surface, 1 thread") << WithCache << 1 << QRect(37, 21, 190, 120);
    }

    void frameMatchesTheDecoder() {
        QFETCH(QSet<Byte>, codecs);
        QFETCH(int, threads);
        QFETCH(QRect, request);
        const QSize size(300, 170);
        const QImage picture = desktop(size.width(), size.height());
        Session s(codecs);
        // Set before any tile is queued, so this update decodes on at most that many threads.
        s.pipeline.decodePool()->setMaxThreadCount(threads);
        s.pipeline.surfaceCreate(0, std::uint16_t(size.width()), std::uint16_t(size.height()));
        Protocol::TileList tiles;
        // Steps of 64 over 300x170 give 5 columns (0..256) and 3 rows (0..128), 15 tiles. The
        // column at 256 reaches to 320 and the row at 128 to 192, both past the surface.
        for (int y = 0; y < size.height(); y += 64) {
            for (int x = 0; x < size.width(); x += 64) {
                tiles.push_back(tile(x, y, encodeBlock(block(picture, x, y))));
            }
        }
        // The reference decodes every tile over the whole surface; the request is applied
        // afterwards by cropping.
        Reference reference(size, codecs.contains(7));
        for (const Protocol::Tile& t : tiles) {
            reference.decode(t, false);
        }
        // tiles is moved into the update, which is why the reference decoded them first.
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(request.x(), request.y(), request.width(), request.height())}, std::move(tiles),
                              false);
        QVERIFY(s.apply());
        // Only the requested pixels change.
        QImage expected(size, QImage::Format_ARGB32);
        expected.fill(Qt::black);
        // Black outside the request and reference pixels inside it, so any painting outside the
        // requested rect fails the comparison.
        QPainter(&expected).drawImage(request.topLeft(), reference.image().copy(request));
        verifyEqual(s.surface(0), expected);
        // One cache entry per tile: 15 with codec 7, none without.
        QCOMPARE(s.pipeline.tileCache().size(0), std::size_t(codecs.contains(7) ? 15 : 0));
    }

    // Tiles at unaligned places overlap: the later one wins, whether written in place or composed.
    void unalignedOverlappingTiles() {
        const QImage picture = desktop(200, 200);
        Session s(WithCache);
        s.pipeline.surfaceCreate(0, 200, 200);
        // Tile (30, 20) overlaps (0, 0) over columns 30..63 and rows 20..63, and (60, 60) overlaps
        // (30, 20) in turn. Tile (150, 150) reaches to 214, past the 200x200 surface.
        Protocol::TileList tiles{tile(0, 0, encodeBlock(block(picture, 0, 0))),
                                 tile(30, 20, encodeBlock(block(picture, 100, 100))),
                                 tile(60, 60, encodeBlock(block(picture, 50, 0))),
                                 tile(150, 150, encodeBlock(block(picture, 0, 100)))};
        Reference reference(QSize(200, 200), true);
        for (const Protocol::Tile& t : tiles) {
            reference.decode(t, false);
        }
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, 200, 200)}, std::move(tiles), false);
        s.apply();
        // Pixels that no tile covers stay black, as the reference leaves them.
        verifyEqual(s.surface(0), reference.image());
    }

    void alphaSurvivesComposing() {
        // The sample is 64x64 ARGB32 words, hence 256 bytes per row below.
        const std::vector<std::uint32_t> translucent = rfx7SampleTile("translucent");
        const QImage b =
            QImage(reinterpret_cast<const uchar*>(translucent.data()), 64, 64, 256, QImage::Format_ARGB32)
                .copy();
        Session s(WithCache);
        s.pipeline.surfaceCreate(5, 100, 100);
        // Rfx7Alpha::Include keeps the sample's alpha in the stream.
        Protocol::TileList tiles{tile(10, 20, encodeBlock(b, Rfx7Alpha::Include))};
        Reference reference(QSize(100, 100), true);
        reference.decode(tiles.front(), false);
        s.pipeline.rfx7Update(5, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, 100, 100)}, std::move(tiles), false);
        s.apply();
        // Surface pixel (12, 22) is tile pixel (2, 2). A value under 255 shows that composing kept
        // the translucency, checked before the full comparison.
        QVERIFY(qAlpha(s.surface(5).pixel(12, 22)) < 255);
        verifyEqual(s.surface(5), reference.image());
    }

    void progressiveUpdateOfAnUnseenTile() {
        const QImage picture = desktop(128, 64);
        const QImage b = block(picture, 64, 0);
        Rfx7ProgressiveTileEncoder encoder(reinterpret_cast<const std::uint32_t*>(b.constBits()),
                                           b.bytesPerLine());
        // The first pass is encoded and decoded with this set and the refinement with
        // kRfx7TypicalQuant; the pipeline and the expected decode must use the same set for each
        // pass.
        const Rfx7QuantSet coarse{9, 9, 9, 9, 10, 10, 11, 11, 11, 12};
        const std::vector<std::uint8_t> first = encoder.firstPass(coarse, coarse, coarse, Rfx7Alpha::Omit);
        const std::vector<std::uint8_t> better =
            encoder.refine(kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant);

        Session s(WithCache);
        s.pipeline.surfaceCreate(0, 128, 64);
        // The first progressive tile at a position with no cache entry logs this warning.
        // ignoreMessage makes it expected, so Qt Test reports a failure if it never comes.
        QTest::ignoreMessage(QtWarningMsg, "invalid tile cache");
        s.pipeline.rfx7Update(0, coarse, coarse, coarse, {rect(64, 0, 64, 64)}, {tile(64, 0, first)}, true);
        // Checked before apply: the entry and its coefficients exist as soon as rfx7Update
        // returns.
        const Rfx7PackedTileEntry* entry = s.pipeline.tileCache().find(0, 64, 0);
        QVERIFY(entry && entry->hasCoefficients);

        // The refinement is added to what the cache holds.
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(64, 0, 64, 64)}, {tile(64, 0, better)}, true);
        s.apply();
        // The expected pixels replay both passes through one fresh entry, so the second decode
        // adds to the first pass's coefficients, as the pipeline's cache must.
        Rfx7TileCacheEntry expectedEntry;
        Rfx7WorkBuffer work;
        QImage expected(64, 64, QImage::Format_ARGB32);
        QVERIFY(decodeRfx7Tile(work, first.data(), first.size(), coarse, coarse, coarse, &expectedEntry,
                               expected.bits(), expected.bytesPerLine())
                    .ok());
        QVERIFY(decodeRfx7Tile(work, better.data(), better.size(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                               kRfx7TypicalQuant, &expectedEntry, expected.bits(), expected.bytesPerLine())
                    .ok());
        // Only the refined tile's cell is compared.
        verifyEqual(s.surface(0).copy(64, 0, 64, 64), expected.convertToFormat(QImage::Format_ARGB32));
    }

    // Tiles of one message that share a cache entry decode one after another, in message order:
    // each position gets a first pass and then refinements in the same message. Without a region the
    // tiles only refine the cache, so nothing but the shared entry orders them.
    void sameKeyTilesDecodeInOrder_data() {
        QTest::addColumn<bool>("painted");
        QTest::newRow("painted") << true;
        QTest::newRow("cache only") << false;
    }

    void sameKeyTilesDecodeInOrder() {
        QFETCH(bool, painted);
        const QImage picture = desktop(512, 256);
        Protocol::TileList tiles;
        // 512x256 gives 8x4 = 32 positions. Each adds a first pass and two refinements, so 96
        // tiles in message order.
        for (int y = 0; y < 256; y += 64) {
            for (int x = 0; x < 512; x += 64) {
                const QImage b = block(picture, x, y);
                Rfx7ProgressiveTileEncoder encoder(reinterpret_cast<const std::uint32_t*>(b.constBits()),
                                                   b.bytesPerLine());
                tiles.push_back(tile(x, y,
                                     encoder.firstPass(kRfx7TypicalQuant, kRfx7TypicalQuant,
                                                       kRfx7TypicalQuant, Rfx7Alpha::Omit)));
                // Refinements of a position land anywhere inside its 64x64 cell: same key.
                for (int pass = 1; pass <= 2; ++pass) {
                    // Each refinement continues the same encoder, so it is only correct after the
                    // passes before it for this position.
                    tiles.push_back(
                        tile(x + pass, y + pass,
                             encoder.refine(kRfx7FinestQuant, kRfx7FinestQuant, kRfx7FinestQuant)));
                }
            }
        }
        Reference reference(QSize(512, 256), true);
        for (const Protocol::Tile& t : tiles) {
            // progressive = true keeps each entry's coefficients, so the reference builds up the
            // passes per key in message order.
            reference.decode(t, true);
        }
        Session s(WithCache);
        // Four threads give out-of-order decoding a chance to show.
        s.pipeline.decodePool()->setMaxThreadCount(4);
        s.pipeline.surfaceCreate(0, 512, 256);
        // One expected warning per position, 32 in all, from each first pass meeting an empty
        // cache entry.
        for (int i = 0; i < 32; ++i) {
            QTest::ignoreMessage(QtWarningMsg, "invalid tile cache");
        }
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {painted ? rect(0, 0, 512, 256) : rect(0, 0, 0, 0)}, std::move(tiles), true);
        s.apply();
        if (painted) {
            verifyEqual(s.surface(0), reference.image());
        }
        // As many entries as reference keys: 32, since refinements share their position's key.
        QCOMPARE(s.pipeline.tileCache().size(0), reference.entries().size());
        for (const auto& [key, expected] : reference.entries()) {
            const Rfx7PackedTileEntry* entry =
                s.pipeline.tileCache().find(0, std::int16_t(key & 0xFFFF), std::int16_t(key >> 16));
            QVERIFY(entry);
            // Coefficients must match, which also covers the cache-only row where no pixel is
            // painted.
            QVERIFY(entry->unpacked().coefficients == expected.coefficients);
        }
    }

    void corruptTilePaintsNothing() {
        const QImage picture = desktop(128, 64);
        Session s(WithCache);
        s.pipeline.surfaceCreate(0, 128, 64);
        // An empty byte vector fails to decode; the second tile is valid.
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, 128, 64)},
                              {tile(0, 0, {}), tile(64, 0, encodeBlock(block(picture, 64, 0)))}, false);
        s.apply();
        // The corrupt tile's cell stays black while the valid cell is painted.
        QCOMPARE(s.surface(0).pixel(10, 10), qRgb(0, 0, 0));
        QVERIFY(s.surface(0).pixel(100, 10) != qRgb(0, 0, 0));
        // The last change is the update. Its region holds only the tile that decoded, not the
        // whole requested 128x64.
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.changes.back());
        QCOMPARE(update->region, QRegion(64, 0, 64, 64));
    }

    // The region an update reports is what its requested rects and its decoded tiles share, whatever
    // the tiles' order, holes, repeats or corrupt ones; tiles off the 64-pixel grid included.
    void paintedRegionIsRequestedAndDecoded_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("offGrid");
        // Twelve seeds, each run on and off the grid, so any failure reproduces from its row name.
        for (unsigned seed = 1; seed <= 12; ++seed) {
            QTest::addRow("grid %u", seed) << seed << false;
            QTest::addRow("some off the grid %u", seed) << seed << true;
        }
    }

    void paintedRegionIsRequestedAndDecoded() {
        QFETCH(unsigned, seed);
        QFETCH(bool, offGrid);
        std::mt19937 random(seed);
        // Yields 0..n-1 from the seeded generator, so each row replays the same messages.
        const auto below = [&random](int n) { return int(random() % unsigned(n)); };
        const std::vector<std::uint8_t> good = encodeBlock(block(desktop(64, 64), 0, 0));
        Session s(WithoutCache);
        // 8 x 6 cells of 64: a 512x384 surface.
        s.pipeline.surfaceCreate(0, 8 * 64, 6 * 64);
        Protocol::TileList tiles;
        QRegion decoded;
        // 1 to 70 tiles over 48 cells, so repeats at one cell are common.
        const int count = 1 + below(70);
        for (int i = 0; i < count; ++i) {
            int x = 64 * below(8);
            int y = 64 * below(6);
            // About one tile in four is shifted by -32..31 on each axis, so it may straddle cells
            // or hang off the surface.
            if (offGrid && below(4) == 0) {
                x += below(64) - 32;
                y += below(64) - 32;
            }
            // About one tile in six carries three garbage bytes. decoded gathers only the good
            // tiles, even where a corrupt tile later covers the same cell, because a corrupt tile
            // paints nothing.
            const bool corrupt = below(6) == 0;
            tiles.push_back(tile(x, y, corrupt ? std::vector<std::uint8_t>{1, 2, 3} : good));
            if (!corrupt) {
                decoded += QRect(x, y, 64, 64);
            }
        }
        Protocol::RectList requested;
        QRegion request;
        for (int i = 1 + below(3); i > 0; --i) {
            // Rects start within 0..399 by 0..299 and measure 1..300 by 1..200, so some reach past
            // the surface or miss every tile.
            const QRect r(below(400), below(300), 1 + below(300), 1 + below(200));
            requested.push_back(rect(r.x(), r.y(), r.width(), r.height()));
            request += r;
        }
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant, requested,
                              std::move(tiles), false);
        s.apply();
        // An update that paints nothing leaves no change.
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.changes.back());
        // If the last change is not an update, nothing was painted and the reported region is
        // empty.
        const QRegion reported = update ? update->region : QRegion();
        // The surface rect clips tiles that hang off the edge.
        const QRegion expected = request & decoded & QRect(0, 0, 8 * 64, 6 * 64);
        // The XOR is empty only when both regions cover the same pixels, however each is split
        // into rects.
        QVERIFY2((reported ^ expected).isEmpty(), qPrintable(QStringLiteral("%1 rects reported, %2 expected")
                                                                 .arg(reported.rectCount())
                                                                 .arg(expected.rectCount())));
    }

    // Composed images are reused once the surface lets go of them: what an update does not paint
    // keeps the surface's pixels, never those of an earlier frame left in a reused image.
    void reusedComposedImageShowsNoEarlierFrame() {
        const QImage picture = desktop(256, 64);
        Session s(WithCache);
        s.pipeline.surfaceCreate(0, 128, 64);
        // Applying and then clearing changes drops the test's hold on the frame's commands and
        // their images, so the next frame may reuse a composed image.
        auto frame = [&s](Protocol::TileList tiles) {
            s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                                  {rect(0, 0, 128, 64)}, std::move(tiles), false);
            s.apply();
            s.changes.clear();
        };
        frame({tile(0, 0, encodeBlock(block(picture, 0, 0))), tile(64, 0, encodeBlock(block(picture, 64, 0)))});
        // The second frame paints different blocks, so a reused image that still holds frame one's
        // pixels would differ visibly.
        frame({tile(0, 0, encodeBlock(block(picture, 128, 0))), tile(64, 0, encodeBlock(block(picture, 192, 0)))});
        const QImage second = s.surface(0).copy();
        // The left tile is corrupt, so the left half must keep the second frame's pixels.
        frame({tile(0, 0, {}), tile(64, 0, encodeBlock(block(picture, 0, 0)))});
        Reference reference(QSize(128, 64), false);
        // The right tile decoded from scratch on black gives what the surface's right half must
        // show.
        reference.decode(tile(64, 0, encodeBlock(block(picture, 0, 0))), false);
        verifyEqual(s.surface(0).copy(0, 0, 64, 64), second.copy(0, 0, 64, 64));
        verifyEqual(s.surface(0).copy(64, 0, 64, 64), reference.image().copy(64, 0, 64, 64));
    }

    // Tiles that do not touch the surface cost nothing: no job, no cache entry.
    void tilesOffTheSurfaceAreSkipped() {
        const QImage b = block(desktop(64, 64), 0, 0);
        Session s(WithCache);
        s.pipeline.surfaceCreate(0, 100, 100);
        // Resets the static peak, so only this update's jobs are counted.
        VnTileDecoderRunnable::resetPeakLiveJobs();
        Protocol::TileList tiles;
        for (int i = 0; i < 300; ++i) {
            // x runs 1000..2216 and y -3000..-3896, so all 300 of these tiles miss the 100x100
            // surface.
            tiles.push_back(tile(1000 + 64 * (i % 20), -3000 - 64 * (i / 20), encodeBlock(b)));
        }
        // Only this tile overlaps the surface, with its bottom-right 32x32 quarter.
        tiles.push_back(tile(-32, -32, encodeBlock(b)));
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, 100, 100)}, std::move(tiles), false);
        // Checked before apply: the one overlapping tile is the only job and the only cache entry.
        QCOMPARE(VnTileDecoderRunnable::peakLiveJobs(), 1);
        QCOMPARE(s.pipeline.tileCache().size(0), std::size_t(1));
        auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(s.pipeline.pendingCommands().back());
        // The composed image spans only the visible 32x32 part, not the whole tile.
        QCOMPARE(update->image->size(), QSize(32, 32));
    }

    // An update larger than one composed image is queued in parts, in message order, each part's
    // image bounded, and the parts together paint what one image would have; every tile is cached.
    void largeUpdateIsComposedInBoundedParts() {
        const int side = 4160; // 65 x 65 tiles: one composed image would exceed the bound
        QImage flat(64, 64, QImage::Format_ARGB32);
        flat.fill(qRgb(40, 60, 90));
        // One flat tile's bytes are reused for every cell.
        const std::vector<std::uint8_t> bytes = encodeBlock(flat);
        QImage expected(64, 64, QImage::Format_ARGB32);
        Rfx7WorkBuffer work;
        // Decoding the flat tile once gives the colour every cell must show, instead of assuming
        // the codec returns qRgb(40, 60, 90) exactly.
        QVERIFY(decodeRfx7Tile(work, bytes.data(), bytes.size(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                               kRfx7TypicalQuant, nullptr, expected.bits(), expected.bytesPerLine())
                    .ok());
        const QRgb colour = expected.pixel(0, 0);

        Session s(WithCache);
        s.pipeline.surfaceCreate(0, side, side);
        // Applying the create empties pendingCommands, so below it holds only this update's parts.
        s.apply();
        Protocol::TileList tiles;
        for (int y = 0; y < side; y += 64) {
            for (int x = 0; x < side; x += 64) {
                // 65 x 65 = 4225 tiles, then the black one, 4226 in all.
                tiles.push_back(tile(x, y, bytes));
            }
        }
        // The last tile is painted again at the top-left: the later part wins there.
        QImage blackBlock(64, 64, QImage::Format_ARGB32);
        blackBlock.fill(Qt::black);
        const std::vector<std::uint8_t> black = encodeBlock(blackBlock);
        tiles.push_back(tile(0, 0, black));
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, side, side)}, std::move(tiles), false);
        int parts = 0;
        QRegion painted;
        // Every queued part must be an update with its own image of at most MaxComposedBytes; a
        // single 4160 x 4160 ARGB32 image would take 69,222,400 bytes.
        for (const Surface::CommandPtr& command : s.pipeline.pendingCommands()) {
            auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(command);
            QVERIFY(update && update->image);
            QVERIFY(qint64(update->image->sizeInBytes()) <= VnSurfacePipeline::MaxComposedBytes);
            painted += update->region;
            ++parts;
        }
        QVERIFY(parts > 1);
        // Together the parts' regions cover the whole surface, with nothing missing.
        QCOMPARE(painted, QRegion(0, 0, side, side));
        QVERIFY(s.apply());
        const QImage& surface = s.surface(0);
        QImage corner(64, 64, QImage::Format_ARGB32);
        // The corner's expected pixels are the black tile as decoded, not literal black.
        QVERIFY(decodeRfx7Tile(work, black.data(), black.size(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                               kRfx7TypicalQuant, nullptr, corner.bits(), corner.bytesPerLine())
                    .ok());
        for (int y = 0; y < side; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(surface.constScanLine(y));
            for (int x = 0; x < side; ++x) {
                // Only the top-left 64x64 comes from the black tile, which is last in message
                // order.
                const QRgb want = x < 64 && y < 64 ? corner.pixel(x, y) : colour;
                if (line[x] != want) {
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) differs").arg(x).arg(y)));
                }
            }
        }
        // The repeat at (0, 0) replaces that cell's entry, leaving 4225 entries, not 4226.
        QCOMPARE(s.pipeline.tileCache().size(0), std::size_t(65 * 65));
    }

    // The progressive tile cache counts against the session's memory with the surfaces: a server that
    // fills surfaces at the surface limit with tiles keeps the cache within what is left (noise, whose
    // entries are full, ends the session before the cache goes past it), and flat tiles, whose entries
    // are small, are all shown. Surface 1 is never drawn on, so it costs its share of the limit but no
    // memory. Frames are applied as the connection applies them, at once when asked.
    void tileCacheCountsAgainstTheSessionBudget_data() {
        QTest::addColumn<bool>("noise");
        QTest::newRow("noise tiles") << true;
        QTest::newRow("flat tiles") << false;
    }

    void tileCacheCountsAgainstTheSessionBudget() {
        QFETCH(bool, noise);
        QImage b(64, 64, QImage::Format_ARGB32);
        b.fill(qRgb(40, 60, 90));
        if (noise) {
            std::mt19937 random(5);
            for (int y = 0; y < 64; ++y) {
                for (int x = 0; x < 64; ++x) {
                    b.setPixel(x, y, qRgb(int(random() & 0xFF), int(random() & 0xFF), int(random() & 0xFF)));
                }
            }
        }
        const std::vector<std::uint8_t> bytes = encodeBlock(b);
        QImage expected(64, 64, QImage::Format_ARGB32);
        Rfx7WorkBuffer work;
        QVERIFY(decodeRfx7Tile(work, bytes.data(), bytes.size(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                               kRfx7TypicalQuant, nullptr, expected.bits(), expected.bytesPerLine())
                    .ok());

        Session s(WithCache);
        // Applies the queued commands whenever the pipeline asks for a frame end, as the
        // connection does.
        QObject::connect(&s.pipeline, &VnSurfacePipeline::frameEndRequested, &s.pipeline, [&s] { s.apply(); });
        QSignalSpy failed(&s.pipeline, &VnSurfacePipeline::failed);
        // Surface 1 takes 16384 x 2048 x 4 bytes = 128 MiB and surface 2 takes 16384 x 6144 x 4 =
        // 384 MiB, together the 512 MiB in surfaceBytes.
        const QSize drawn(16384, 6144);
        s.pipeline.surfaceCreate(1, 16384, 2048);
        s.pipeline.surfaceCreate(2, std::uint16_t(drawn.width()), std::uint16_t(drawn.height()));
        const qint64 surfaceBytes = qint64(512) << 20;
        s.apply();
        if (noise) {
            // Only the noise row expects the budget warning.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Surfaces and tile cache"));
        }
        // What the cache holds, counted entry by entry: each row's entries are new.
        const qint64 entryOverhead = qint64(sizeof(Rfx7PackedTileEntry)) + 64;
        qint64 cacheBytes = 0;
        qint64 mostHeld = 0;
        // 96 rows of 256 tiles; the loop stops as soon as failed has fired.
        for (int y = 0; y < drawn.height() && failed.isEmpty(); y += 64) {
            Protocol::TileList row;
            for (int x = 0; x < drawn.width(); x += 64) {
                row.push_back(tile(x, y, bytes));
            }
            s.pipeline.rfx7Update(2, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                                  {rect(0, y, drawn.width(), 64)}, std::move(row), false);
            for (int x = 0; x < drawn.width(); x += 64) {
                // Positions that have no entry add nothing.
                if (const Rfx7PackedTileEntry* entry = s.pipeline.tileCache().find(2, std::int16_t(x), std::int16_t(y))) {
                    cacheBytes += qint64(entry->storedBytes()) + entryOverhead;
                }
            }
            // mostHeld is surfaces plus cache at the largest point seen, checked against 1 GiB
            // below.
            mostHeld = std::max(mostHeld, surfaceBytes + cacheBytes);
        }
        s.apply();
        qInfo("surfaces and tile cache: %lld MiB at the most", mostHeld >> 20);
        QVERIFY2(mostHeld <= qint64(1) << 30,
                 qPrintable(QStringLiteral("%1 MiB").arg(mostHeld >> 20)));
        if (noise) {
            // Noise ends the session with exactly one failure carrying this message.
            QCOMPARE(failed.count(), 1);
            QCOMPARE(failed.at(0).at(0).toString(),
                     QStringLiteral("The server asked for more surface memory than the viewer allows."));
            return;
        }
        QCOMPARE(failed.count(), 0);
        // Flat tiles: all 256 x 96 = 24576 entries are kept, and every pixel is the decoded
        // colour.
        QCOMPARE(s.pipeline.tileCache().size(2), std::size_t(drawn.width() / 64 * (drawn.height() / 64)));
        const QImage& surface = s.surface(2);
        const QRgb colour = expected.pixel(0, 0);
        for (int y = 0; y < surface.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(surface.constScanLine(y));
            for (int x = 0; x < surface.width(); ++x) {
                if (line[x] != colour) {
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) differs").arg(x).arg(y)));
                }
            }
        }
    }

    // Memory stays bounded: few jobs alive at once and one work buffer per pool thread.
    void jobsAndWorkBuffersAreBounded() {
        const QImage b = block(desktop(64, 64), 0, 0);
        const std::vector<std::uint8_t> bytes = encodeBlock(b);
        Session s(WithCache);
        s.pipeline.decodePool()->setMaxThreadCount(2);
        s.pipeline.surfaceCreate(0, 1024, 1024);
        Protocol::TileList tiles;
        for (int i = 0; i < 600; ++i) {
            // 600 tiles over a 16x16 grid; i / 16 wraps, so every cell gets two or three tiles.
            tiles.push_back(tile(64 * (i % 16), 64 * ((i / 16) % 16), bytes));
        }
        // workBuffersCreated is a running total across tests, so only the increase during this
        // update is checked.
        const int buffersBefore = VnRfx7DecoderRunnable::workBuffersCreated();
        VnTileDecoderRunnable::resetPeakLiveJobs();
        s.pipeline.rfx7Update(0, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                              {rect(0, 0, 1024, 1024)}, std::move(tiles), false);
        // Checked right after rfx7Update: the live-job peak may not exceed the pipeline's own
        // limit.
        QVERIFY(VnTileDecoderRunnable::peakLiveJobs() <= s.pipeline.maxJobsInFlight());
        // At most two new buffers, one per pool thread.
        QVERIFY(VnRfx7DecoderRunnable::workBuffersCreated() - buffersBefore <= 2);
    }

    // Any mix of surface messages, sensible or not, leaves the surfaces exactly as the pipeline expected
    // them (its limits and clipping rely on that) and every change inside its surface.
    void randomMessagesKeepSurfacesConsistent_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<QSet<Byte>>("codecs");
        // Codec 4 is negotiated for the imageCodecUpdate(4, ...) messages below.
        QTest::newRow("seed 1, cache") << 1u << QSet<Byte>{2, 4, 7};
        QTest::newRow("seed 2, no cache") << 2u << QSet<Byte>{2, 4};
        QTest::newRow("seed 3, cache") << 3u << QSet<Byte>{2, 4, 7};
    }

    void randomMessagesKeepSurfacesConsistent() {
        QFETCH(unsigned, seed);
        QFETCH(QSet<Byte>, codecs);
        std::mt19937 random(seed);
        auto pick = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        const QImage picture = desktop(128, 128);
        const std::vector<std::vector<std::uint8_t>> rfx7Tiles{
            encodeBlock(block(picture, 0, 0)), encodeBlock(block(picture, 64, 64)), {1, 2, 3}, {}};
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter(&buffer, "png").write(picture.copy(0, 0, 40, 30));
        }
        // A valid 40x30 PNG, a truncated signature and an empty tile.
        const std::vector<std::vector<std::uint8_t>> imageTiles{
            std::vector<std::uint8_t>(png.begin(), png.end()), {0x89, 'P', 'N', 'G'}, {}};
        // Sides of 0 and 1 come up often: they are where sizes go wrong.
        auto side = [&] { return std::uint16_t(pick(0, 3) == 0 ? pick(0, 1) : pick(2, 300)); };
        // Zero to three rects placed from -80 to 320 with sides 0..200, so empty and off-surface
        // rects occur.
        auto randomRects = [&] {
            Protocol::RectList rects;
            for (int i = pick(0, 3); i > 0; --i) {
                rects.push_back(rect(pick(-80, 320), pick(-80, 320), pick(0, 200), pick(0, 200)));
            }
            return rects;
        };

        // The failures this provokes are logged by design; keep them out of the test's output.
        const QuietMessages quiet;
        Session s(codecs);
        s.pipeline.decodePool()->setMaxThreadCount(3);
        for (int step = 0; step < 600; ++step) {
            // Ids 0..3, so messages often hit a surface that exists and sometimes one that does
            // not.
            const std::uint32_t id = std::uint32_t(pick(0, 3));
            // Cases 4 and 5 both send RFX7, making it twice as likely as each other message.
            switch (pick(0, 6)) {
            case 0:
                s.pipeline.surfaceCreate(id, side(), side());
                break;
            case 1:
                s.pipeline.surfaceDestroy(id);
                break;
            case 2:
                s.pipeline.surfaceResize(id, side(), side());
                break;
            case 3:
                // Copies from a random surface, possibly the same one or a missing one, offset by
                // up to 100 pixels each way.
                s.pipeline.surfaceCopy(
                    id, randomRects(), std::uint32_t(pick(0, 3)),
                    Protocol::Offset{std::int16_t(pick(-100, 100)), std::int16_t(pick(-100, 100))});
                break;
            case 4:
            case 5: {
                Protocol::TileList tiles;
                for (int i = pick(0, 6); i > 0; --i) {
                    tiles.push_back(
                        tile(pick(-100, 350), pick(-100, 350), rfx7Tiles[std::size_t(pick(0, 3))]));
                }
                s.pipeline.rfx7Update(id, kRfx7TypicalQuant, kRfx7TypicalQuant, kRfx7TypicalQuant,
                                      randomRects(), std::move(tiles), pick(0, 1) == 1);
                break;
            }
            default: {
                Protocol::TileList tiles;
                for (int i = pick(0, 3); i > 0; --i) {
                    tiles.push_back(
                        tile(pick(-100, 350), pick(-100, 350), imageTiles[std::size_t(pick(0, 2))]));
                }
                s.pipeline.imageCodecUpdate(4, id, randomRects(), std::move(tiles));
                break;
            }
            }
            // Applies about one step in ten, and always after the last step.
            if (pick(0, 9) == 0 || step == 599) {
                s.apply();
                // queuedSurfaceSizes is the pipeline's own record of each surface's size; the
                // applied map must hold exactly those ids at those sizes, with an empty size
                // giving a 0x0 image.
                const auto& expected = s.pipeline.queuedSurfaceSizes();
                QCOMPARE(s.surfaces.size(), expected.size());
                for (const auto& [surfaceId, size] : expected) {
                    QVERIFY(s.surfaces.count(surfaceId) == 1);
                    const QImage& image = *s.surfaces.at(surfaceId);
                    QCOMPARE(image.size(), size.isEmpty() ? QSize(0, 0) : size);
                }
                // Every update's region must fit inside its composed image, unless the region is
                // empty.
                for (const Surface::CommandPtr& change : s.changes) {
                    if (auto update = std::dynamic_pointer_cast<Surface::UpdateCommand>(change)) {
                        QVERIFY(update->image->rect().contains(update->region.boundingRect()) ||
                                update->region.isEmpty());
                    }
                }
                s.changes.clear();
            }
        }
    }
};

QTEST_MAIN(TestRfx7Pipeline)
#include "tst_rfx7pipeline.moc"
