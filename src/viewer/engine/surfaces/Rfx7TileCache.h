#pragma once

// The progressive tile cache: per surface, one entry per 64x64 tile position, refined by codec 7.

#include "viewer/engine/rfx7/Rfx7Codec.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Key of the tile at (x, y): the 64-aligned x in the low 16 bits and y in the high 16 bits, both
// taken as u16, computed in unsigned 32-bit arithmetic.
constexpr std::uint32_t rfx7TileKey(std::int16_t x, std::int16_t y) {
    return ((std::uint32_t(std::uint16_t(y)) & 0xFFC0u) << 16) | (std::uint32_t(std::uint16_t(x)) & 0xFFC0u);
}

// One tile's progressive state as the cache keeps it: the coefficients and the alpha plane in blocks
// of 64 values, only the blocks that are not all zero stored. Quantised wavelet planes are mostly
// zero, so a surface of tens of thousands of tiles keeps kilobytes per tile rather than 28 KB.
// The decoder works on a full Rfx7TileCacheEntry: unpack into one before, pack from it after.
class Rfx7PackedTileEntry {
public:
    static constexpr int BlockSize = 64;
    static constexpr int CoefficientBlocks = kRfx7CoefficientCount / BlockSize;
    static constexpr int AlphaBlocks = kRfx7PlaneSize / BlockSize;

    std::uint8_t hasCoefficients = 0;
    std::uint8_t hasAlpha = 0;

    // Returns how many bytes the entry holds more (or fewer, negative) than before.
    std::ptrdiff_t pack(const Rfx7TileCacheEntry& entry);
    void unpack(Rfx7TileCacheEntry& entry) const;
    Rfx7TileCacheEntry unpacked() const;
    // Bytes held on the heap.
    std::size_t storedBytes() const;
    // The most an entry holds, its own size and the map's bookkeeping included.
    static constexpr std::size_t MaxBytes();

private:
    std::array<std::uint64_t, (CoefficientBlocks + 63) / 64> m_coefficientBlocks{};
    std::uint64_t m_alphaBlocks = 0;
    std::vector<std::int16_t> m_coefficients; // the stored blocks, in order
    std::vector<std::uint8_t> m_alpha;
};

// What an entry costs besides its stored blocks: itself, the map's node and the allocator's headers.
constexpr std::size_t kRfx7EntryOverhead = sizeof(Rfx7PackedTileEntry) + 64;

constexpr std::size_t Rfx7PackedTileEntry::MaxBytes() {
    return kRfx7CoefficientCount * sizeof(std::int16_t) + kRfx7PlaneSize + kRfx7EntryOverhead;
}

// Counts every byte the entries hold, as they are made, packed and dropped; packing runs on the decode
// threads, which add what they change to bytesCounter().
class Rfx7TileCache {
public:
    using SurfaceTiles = std::map<std::uint32_t, Rfx7PackedTileEntry>;

    // Finds or creates the entry; the reference stays valid until the entry is erased or pruned.
    Rfx7PackedTileEntry& entry(std::uint32_t surfaceId, std::int16_t x, std::int16_t y);
    // The entry if there is one, else null.
    const Rfx7PackedTileEntry* find(std::uint32_t surfaceId, std::int16_t x, std::int16_t y) const;

    void eraseSurface(std::uint32_t surfaceId);
    // Drops the entries whose tile x is at least width, or whose tile y is at least height, each
    // rounded up to a multiple of 64.
    void prune(std::uint32_t surfaceId, int width, int height);

    std::size_t size(std::uint32_t surfaceId) const;
    void clear();
    // Empties the cache, handing its entries to the caller (to free them where nobody waits).
    std::map<std::uint32_t, SurfaceTiles> takeAll();

    // Bytes the cache holds in all.
    std::int64_t bytes() const { return m_bytes.load(); }
    std::atomic<std::int64_t>* bytesCounter() { return &m_bytes; }

private:
    static std::int64_t entryBytes(const Rfx7PackedTileEntry& entry) {
        return std::int64_t(entry.storedBytes() + kRfx7EntryOverhead);
    }

    std::map<std::uint32_t, SurfaceTiles> m_surfaces;
    std::atomic<std::int64_t> m_bytes{0};
};
