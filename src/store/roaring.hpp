// Owning handle on a CRoaring 32-bit bitmap, and the stored form of every bitmap in the database.
//
// Every bitmap written to a BLOB column goes through `serializePortableStable`, which serialises
// a run-optimised, shrunk copy so that equal sets give equal bytes whatever state the caller's
// bitmap is in; every stored bitmap is read back with `deserializePortable`, which never reads past
// the blob. A Bitmap is move-only; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct roaring_bitmap_s;

namespace roaring {

class Bitmap {
  public:
    // An empty bitmap. Raises OutOfMemory.
    Bitmap();
    // A bitmap holding `values`. Raises OutOfMemory.
    static Bitmap fromSlice(std::span<const std::uint32_t> values);
    // Reads the portable format, bounded by the blob's length. Raises DeserializeFailed when the
    // bytes are not exactly one valid portable bitmap.
    static Bitmap deserializePortable(std::string_view blob);

    ~Bitmap();
    Bitmap(Bitmap&& other) noexcept;
    Bitmap& operator=(Bitmap&& other) noexcept;
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    Bitmap clone() const;

    void add(std::uint32_t value);
    void addMany(std::span<const std::uint32_t> values);
    void remove(std::uint32_t value);
    bool contains(std::uint32_t value) const;
    bool isEmpty() const;
    std::uint64_t cardinality() const;

    Bitmap andNew(const Bitmap& other) const;
    Bitmap andNotNew(const Bitmap& other) const;
    void andInPlace(const Bitmap& other);
    void orInPlace(const Bitmap& other);
    // Unites every member v of `chunk` as v + offset. `offset` is a multiple of 2^chunk_bits and
    // the chunk's members are below it, so the sum never carries.
    void orShiftedChunkInPlace(const Bitmap& chunk, std::uint32_t offset);

    // Members in ascending order.
    std::vector<std::uint32_t> toArray() const;

    void runOptimize();
    void shrinkToFit();

    // The portable format of this bitmap as it is. Raises SerializeFailed.
    std::string serializePortable() const;
    // The stored form: the portable format of a run-optimised, shrunk copy. The bitmap itself is
    // not modified. Raises OutOfMemory or SerializeFailed.
    std::string serializePortableStable() const;

    // Calls fn(value) for each member in ascending order.
    template <typename Fn> void forEach(Fn&& fn) const {
        for (std::uint32_t v : toArray()) {
            fn(v);
        }
    }

    roaring_bitmap_s* raw() const { return handle_; }

  private:
    explicit Bitmap(roaring_bitmap_s* handle) : handle_(handle) {}
    roaring_bitmap_s* handle_ = nullptr;
};

} // namespace roaring
