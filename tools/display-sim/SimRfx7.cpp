/*
 * Turns images into the RFX7 surface-bits payload when the encoder is compiled in; otherwise it
 * supplies stubs that report it cannot, and canEncodeRfx7 tells callers which case holds.
 * sendRfx7Image cuts an image into 64-pixel blocks, row by row. It encodes each block with the
 * same typical quantisers for all three components. It then hands the tiles, one rect covering the
 * image and the packed quantisers to sendRfx7Update. The stub quantisers keep the same 15-byte
 * length, so callers building frames see the same layout either way.
 */
#include "SimServer.h"

#include <QImage>

#ifdef DISPLAY_SIM_HAS_RFX7_ENCODER
#include "rfx7-encoder/Rfx7Encoder.h"
#endif

namespace DisplaySim {

#ifdef DISPLAY_SIM_HAS_RFX7_ENCODER

namespace {

constexpr int kTile = 64;

// Ten 4-bit values in five bytes, low nibble first.
QByteArray packQuant(const Rfx7QuantSet& q) {
    QByteArray out;
    // For example, values 6 and 9 at i = 0 pack into byte 0x96, and the ten values fill exactly
    // five bytes.
    for (int i = 0; i < 10; i += 2)
        out.append(static_cast<char>((q[i] & 0x0f) | ((q[i + 1] & 0x0f) << 4)));
    return out;
}

} // namespace

bool Server::canEncodeRfx7() {
    return true;
}

QByteArray Server::rfx7TileBytes(const QImage& block) {
    const QImage argb = block.convertToFormat(QImage::Format_ARGB32);
    // Only a full 64 by 64 block can be a tile; any other size gives an empty result rather than
    // padding.
    if (argb.size() != QSize(kTile, kTile))
        return QByteArray();
    const std::vector<uint8_t> bytes =
        encodeRfx7Tile(reinterpret_cast<const uint32_t*>(argb.constBits()), argb.bytesPerLine(), kRfx7TypicalQuant,
                       kRfx7TypicalQuant, kRfx7TypicalQuant, Rfx7Alpha::Omit);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

QByteArray Server::rfx7Quantisers() {
    const QByteArray quant = packQuant(kRfx7TypicalQuant);
    // Three copies of the same five-byte set, one per component, make 15 bytes in all.
    return quant + quant + quant;
}

bool Server::sendRfx7Image(quint32 surfaceId, const QImage& image, int x, int y, bool progressive) {
    if (image.isNull())
        return false;
    // Opaque 32-bit pixels are copied as they are: a huge desktop is not converted whole first.
    const QImage argb =
        image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_ARGB32);
    QVector<Tile> tiles;
    QImage block(kTile, kTile, QImage::Format_ARGB32);
    // A block equal to the one before it (a flat area) reuses its bytes instead of encoding again.
    QImage previousBlock;
    QByteArray previousBytes;
    // Blocks run from the top left. A 100 by 70 image gives blocks at x 0 and 64 on rows 0 and 64,
    // four tiles in all; the right-hand ones carry 36 columns and the bottom ones 6 rows.
    for (int ty = 0; ty < argb.height(); ty += kTile) {
        for (int tx = 0; tx < argb.width(); tx += kTile) {
            // Edge blocks are padded by repeating nothing in particular: the client clips to the rects.
            block.fill(Qt::black);
            for (int row = 0; row < kTile && ty + row < argb.height(); ++row) {
                const int columns = qMin(kTile, argb.width() - tx);
                // Both source formats hold four bytes per pixel, so tx * 4 is the byte offset of
                // the block's first column.
                memcpy(block.scanLine(row), argb.constScanLine(ty + row) + tx * 4, size_t(columns) * 4);
            }
            // Only the block just before is compared, so a repeat that is not adjacent is encoded
            // again.
            if (previousBlock.isNull() || block != previousBlock) {
                const auto* pixels = reinterpret_cast<const uint32_t*>(block.constBits());
                const std::vector<uint8_t> bytes =
                    encodeRfx7Tile(pixels, block.bytesPerLine(), kRfx7TypicalQuant, kRfx7TypicalQuant,
                                   kRfx7TypicalQuant, Rfx7Alpha::Include);
                // The copy keeps the compared pixels apart from block, which the next pass
                // refills.
                previousBlock = block.copy();
                previousBytes = QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
            }
            // Each tile's position is the image offset plus the block offset, narrowed to 16 bits.
            tiles.append({static_cast<qint16>(x + tx), static_cast<qint16>(y + ty), previousBytes});
        }
    }
    const QByteArray quant = packQuant(kRfx7TypicalQuant);
    // A single rect covers the whole image, so the padding in edge blocks lies outside it.
    sendRfx7Update(surfaceId, progressive, quant + quant + quant,
                   {{static_cast<qint16>(x), static_cast<qint16>(y), static_cast<quint16>(argb.width()),
                     static_cast<quint16>(argb.height())}},
                   tiles);
    return true;
}

#else

bool Server::canEncodeRfx7() {
    return false;
}

QByteArray Server::rfx7TileBytes(const QImage&) {
    return QByteArray();
}

QByteArray Server::rfx7Quantisers() {
    return QByteArray(15, '\0');
}

bool Server::sendRfx7Image(quint32, const QImage&, int, int, bool) {
    return false;
}

#endif

} // namespace DisplaySim
