#include "store/roaring.hpp"

#include "base/errors.hpp"

#include <roaring/roaring.h>

namespace roaring {
namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* handle) {
    if (handle == nullptr) {
        raise(Error::OutOfMemory);
    }
    return handle;
}

std::uint32_t readLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t readLe16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Walks the portable format's headers and container sizes without reading past `blob`. The
// library's own safe reader refuses the same inputs but reports why on standard error, which is
// not ours to write to; blobs that fail here never reach it.
bool portableLayoutFits(std::string_view blob) {
    constexpr std::uint32_t kCookieNoRun = 12346;
    constexpr std::uint32_t kCookie = 12347;
    constexpr std::size_t kNoOffsetThreshold = 4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t length = blob.size();
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return n <= length && pos <= length - n; };

    if (!need(4)) {
        return false;
    }
    const std::uint32_t cookie = readLe32(bytes);
    pos = 4;
    std::size_t size = 0;
    const unsigned char* run_flags = nullptr;
    const bool has_run = (cookie & 0xFFFF) == kCookie;
    if (has_run) {
        size = (cookie >> 16) + 1;
        const std::size_t flag_bytes = (size + 7) / 8;
        if (!need(flag_bytes)) {
            return false;
        }
        run_flags = bytes + pos;
        pos += flag_bytes;
    } else if (cookie == kCookieNoRun) {
        if (!need(4)) {
            return false;
        }
        size = readLe32(bytes + pos);
        pos += 4;
    } else {
        return false;
    }
    if (size > (1u << 16)) {
        return false;
    }
    if (!need(size * 4)) {
        return false;
    }
    const unsigned char* key_cards = bytes + pos;
    pos += size * 4;
    if (!has_run || size >= kNoOffsetThreshold) {
        if (!need(size * 4)) {
            return false;
        }
        pos += size * 4;
    }
    for (std::size_t k = 0; k < size; ++k) {
        const std::size_t cardinality =
            static_cast<std::size_t>(readLe16(key_cards + 4 * k + 2)) + 1;
        const bool is_run = has_run && (run_flags[k / 8] & (1u << (k % 8))) != 0;
        if (is_run) {
            if (!need(2)) {
                return false;
            }
            const std::size_t runs = readLe16(bytes + pos);
            pos += 2;
            if (!need(runs * 4)) {
                return false;
            }
            pos += runs * 4;
        } else if (cardinality > 4096) {
            if (!need(8192)) {
                return false;
            }
            pos += 8192;
        } else {
            if (!need(cardinality * 2)) {
                return false;
            }
            pos += cardinality * 2;
        }
    }
    return true;
}

} // namespace

Bitmap::Bitmap() : handle_(checked(roaring_bitmap_create())) {}

Bitmap Bitmap::fromSlice(std::span<const std::uint32_t> values) {
    Bitmap out;
    out.addMany(values);
    return out;
}

Bitmap Bitmap::deserializePortable(std::string_view blob) {
    if (!portableLayoutFits(blob)) {
        raise(Error::DeserializeFailed);
    }
    roaring_bitmap_t* handle = roaring_bitmap_portable_deserialize_safe(blob.data(), blob.size());
    if (handle == nullptr) {
        raise(Error::DeserializeFailed);
    }
    return Bitmap(handle);
}

Bitmap::~Bitmap() {
    if (handle_ != nullptr) {
        roaring_bitmap_free(handle_);
    }
}

Bitmap::Bitmap(Bitmap&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            roaring_bitmap_free(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Bitmap Bitmap::clone() const {
    return Bitmap(checked(roaring_bitmap_copy(handle_)));
}

void Bitmap::add(std::uint32_t value) {
    roaring_bitmap_add(handle_, value);
}

void Bitmap::addMany(std::span<const std::uint32_t> values) {
    if (!values.empty()) {
        roaring_bitmap_add_many(handle_, values.size(), values.data());
    }
}

void Bitmap::remove(std::uint32_t value) {
    roaring_bitmap_remove(handle_, value);
}

bool Bitmap::contains(std::uint32_t value) const {
    return roaring_bitmap_contains(handle_, value);
}

bool Bitmap::isEmpty() const {
    return roaring_bitmap_is_empty(handle_);
}

std::uint64_t Bitmap::cardinality() const {
    return roaring_bitmap_get_cardinality(handle_);
}

Bitmap Bitmap::andNew(const Bitmap& other) const {
    return Bitmap(checked(roaring_bitmap_and(handle_, other.handle_)));
}

Bitmap Bitmap::andNotNew(const Bitmap& other) const {
    return Bitmap(checked(roaring_bitmap_andnot(handle_, other.handle_)));
}

void Bitmap::andInPlace(const Bitmap& other) {
    roaring_bitmap_and_inplace(handle_, other.handle_);
}

void Bitmap::orInPlace(const Bitmap& other) {
    roaring_bitmap_or_inplace(handle_, other.handle_);
}

void Bitmap::orShiftedChunkInPlace(const Bitmap& chunk, std::uint32_t offset) {
    // This CRoaring has no add_offset: build the shifted copy from the members. Low bits and
    // offset never overlap, so OR is the same as the sum.
    std::vector<std::uint32_t> members;
    try {
        members = chunk.toArray();
        for (auto& v : members) {
            v |= offset;
        }
        Bitmap shifted = fromSlice(members);
        orInPlace(shifted);
    } catch (const Failure&) {
        // Not enough memory for the shifted copy: add the members one at a time instead.
        roaring_uint32_iterator_t it;
        roaring_init_iterator(chunk.handle_, &it);
        while (it.has_value) {
            roaring_bitmap_add(handle_, it.current_value | offset);
            roaring_advance_uint32_iterator(&it);
        }
    }
}

std::vector<std::uint32_t> Bitmap::toArray() const {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(cardinality()));
    if (!out.empty()) {
        roaring_bitmap_to_uint32_array(handle_, out.data());
    }
    return out;
}

void Bitmap::runOptimize() {
    roaring_bitmap_run_optimize(handle_);
}

void Bitmap::shrinkToFit() {
    roaring_bitmap_shrink_to_fit(handle_);
}

std::string Bitmap::serializePortable() const {
    const std::size_t size = roaring_bitmap_portable_size_in_bytes(handle_);
    std::string out(size, '\0');
    const std::size_t written = roaring_bitmap_portable_serialize(handle_, out.data());
    if (written != size) {
        raise(Error::SerializeFailed);
    }
    return out;
}

std::string Bitmap::serializePortableStable() const {
    Bitmap copy = clone();
    // Run optimisation keeps a container's kind where a run and an array container would take
    // the same bytes, so a set read back from run containers and the same set built afresh would
    // be stored differently. Expanding the runs first makes the bytes depend on the set alone.
    roaring_bitmap_remove_run_compression(copy.handle_);
    copy.runOptimize();
    copy.shrinkToFit();
    return copy.serializePortable();
}

} // namespace roaring
