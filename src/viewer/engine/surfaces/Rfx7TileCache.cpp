/*
 * Packs each tile's coefficient and alpha planes into blocks of 64 values, storing only blocks
 * that are not all zero and marking them in bitmasks, and keeps these packed entries per surface,
 * keyed by their 64-aligned tile position. The cache's byte total changes at several points.
 * entry() adds the fixed overhead when it creates an entry. pack() returns the change in heap
 * bytes for the caller to add. eraseSurface and prune subtract each dropped entry's stored bytes
 * plus overhead. clear and takeAll reset the total to zero.
 */
#include "viewer/engine/surfaces/Rfx7TileCache.h"

#include <cstring>
#include <utility>

namespace {

template <typename T>
bool allZero(const T* values, int count) {
    // ORing every value avoids a branch per element; the result is zero only when each value is
    // zero.
    T any = 0;
    for (int i = 0; i < count; ++i) {
        any |= values[i];
    }
    return any == 0;
}

// Appends the blocks of values that are not all zero to stored and marks them in the mask.
template <typename T>
void packBlocks(const T* values, int blocks, std::uint64_t* mask, std::vector<T>& stored) {
    constexpr int n = Rfx7PackedTileEntry::BlockSize;
    stored.clear();
    for (int b = 0; b < blocks; ++b) {
        if (!allZero(values + b * n, n)) {
            // Bit b of the mask array marks block b; for example, block 70 sets bit 6 of word 1.
            mask[b / 64] |= std::uint64_t(1) << (b % 64);
            stored.insert(stored.end(), values + b * n, values + (b + 1) * n);
        }
    }
    // storedBytes counts capacity, so the vector is asked to give up spare room.
    stored.shrink_to_fit();
}

template <typename T>
void unpackBlocks(const std::vector<T>& stored, int blocks, const std::uint64_t* mask, T* values) {
    constexpr int n = Rfx7PackedTileEntry::BlockSize;
    // next walks the stored blocks in order, one per set mask bit, matching the order packBlocks
    // appended them.
    const T* next = stored.data();
    for (int b = 0; b < blocks; ++b) {
        if (mask[b / 64] >> (b % 64) & 1) {
            std::memcpy(values + b * n, next, n * sizeof(T));
            next += n;
        } else {
            // Unmarked blocks are zeroed, so every value of the plane is rewritten.
            std::memset(values + b * n, 0, n * sizeof(T));
        }
    }
}

} // namespace

std::ptrdiff_t Rfx7PackedTileEntry::pack(const Rfx7TileCacheEntry& entry) {
    // Taken before the vectors change, so the returned difference covers this pack alone.
    const std::size_t before = storedBytes();
    hasCoefficients = entry.hasCoefficients;
    hasAlpha = entry.hasAlpha;
    // packBlocks only sets bits, so stale marks from an earlier pack must be cleared first.
    m_coefficientBlocks.fill(0);
    m_alphaBlocks = 0;
    packBlocks(entry.coefficients.data(), CoefficientBlocks, m_coefficientBlocks.data(), m_coefficients);
    // Without alpha the entry's plane is left over from elsewhere; it is never read.
    if (hasAlpha) {
        packBlocks(entry.alpha.data(), AlphaBlocks, &m_alphaBlocks, m_alpha);
    } else {
        m_alpha = {};
    }
    // For example, 2048 bytes held before and 512 after returns -1536.
    return std::ptrdiff_t(storedBytes()) - std::ptrdiff_t(before);
}

void Rfx7PackedTileEntry::unpack(Rfx7TileCacheEntry& entry) const {
    entry.hasCoefficients = hasCoefficients;
    entry.hasAlpha = hasAlpha;
    unpackBlocks(m_coefficients, CoefficientBlocks, m_coefficientBlocks.data(), entry.coefficients.data());
    // Without alpha, m_alpha is empty and the mask zero, so the entry's alpha plane is filled with
    // zeros.
    unpackBlocks(m_alpha, AlphaBlocks, &m_alphaBlocks, entry.alpha.data());
}

Rfx7TileCacheEntry Rfx7PackedTileEntry::unpacked() const {
    Rfx7TileCacheEntry entry;
    unpack(entry);
    return entry;
}

std::size_t Rfx7PackedTileEntry::storedBytes() const {
    // Alpha values are single bytes, so their capacity needs no size factor.
    return m_coefficients.capacity() * sizeof(std::int16_t) + m_alpha.capacity();
}

Rfx7PackedTileEntry& Rfx7TileCache::entry(std::uint32_t surfaceId, std::int16_t x, std::int16_t y) {
    // An existing entry is left untouched; only a new one adds the overhead, and its stored bytes
    // are counted later through pack.
    const auto made = m_surfaces[surfaceId].try_emplace(rfx7TileKey(x, y));
    if (made.second) {
        m_bytes += std::int64_t(kRfx7EntryOverhead);
    }
    return made.first->second;
}

const Rfx7PackedTileEntry* Rfx7TileCache::find(std::uint32_t surfaceId, std::int16_t x, std::int16_t y) const {
    auto surface = m_surfaces.find(surfaceId);
    if (surface == m_surfaces.end()) {
        return nullptr;
    }
    auto it = surface->second.find(rfx7TileKey(x, y));
    return it == surface->second.end() ? nullptr : &it->second;
}

void Rfx7TileCache::eraseSurface(std::uint32_t surfaceId) {
    auto surface = m_surfaces.find(surfaceId);
    if (surface == m_surfaces.end()) {
        return;
    }
    for (const auto& tile : surface->second) {
        m_bytes -= entryBytes(tile.second);
    }
    m_surfaces.erase(surface);
}

void Rfx7TileCache::clear() {
    m_surfaces.clear();
    m_bytes = 0;
}

std::map<std::uint32_t, Rfx7TileCache::SurfaceTiles> Rfx7TileCache::takeAll() {
    m_bytes = 0;
    return std::exchange(m_surfaces, {});
}

void Rfx7TileCache::prune(std::uint32_t surfaceId, int width, int height) {
    auto surface = m_surfaces.find(surfaceId);
    if (surface == m_surfaces.end()) {
        return;
    }
    // For example, width 100 rounds to 128: tiles at x 64 stay, tiles at x 128 go; a negative size
    // gives 0 and drops every tile.
    auto roundUp = [](int v) { return std::uint32_t(v < 0 ? 0 : (v + 63) / 64 * 64); };
    const std::uint32_t maxX = roundUp(width);
    const std::uint32_t maxY = roundUp(height);
    SurfaceTiles& tiles = surface->second;
    for (auto it = tiles.begin(); it != tiles.end();) {
        // x sits in the low 16 bits and y in the high 16, both as u16, so a negative coordinate
        // reads as large and is dropped.
        if ((it->first & 0xFFFFu) >= maxX || (it->first >> 16) >= maxY) {
            m_bytes -= entryBytes(it->second);
            it = tiles.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t Rfx7TileCache::size(std::uint32_t surfaceId) const {
    auto surface = m_surfaces.find(surfaceId);
    return surface == m_surfaces.end() ? 0 : surface->second.size();
}
