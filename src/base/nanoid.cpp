/*
 * Builds random strings by drawing bytes and rejecting those that fall outside the alphabet.
 * `generate` derives a bit mask from the alphabet's length and takes bytes from a `RandomBytes`
 * local to the call, which refills its buffer through `fillRandom`.
 */
#include "base/nanoid.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace nanoid {
namespace {

// Hands out bytes of the system generator one at a time, reading them in batches so that an id
// costs one system call rather than one per character. Lives only for one generate call.
class RandomBytes {
  public:
    std::uint8_t next() {
        // Both counters start at 0, so the first call refills before it reads.
        if (pos_ == filled_) {
            refill();
        }
        return buffer_[pos_++];
    }

  private:
    void refill() {
        fillRandom(buffer_);
        filled_ = buffer_.size();
        pos_ = 0;
    }

    std::array<std::uint8_t, 64> buffer_{};
    std::size_t filled_ = 0;
    std::size_t pos_ = 0;
};

} // namespace

void fillRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each round continues behind those
        // already filled.
        const ssize_t n = fd_io::retryOnInterrupt(
            [&] { return getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
        if (n < 0) {
            raise(Error::SystemResources, std::string("getrandom: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
}

// Doubling past 32768 would wrap to 0 and never end the loop; `generate` passes at most 256.
std::uint16_t nextPow2Mask(std::uint16_t n) {
    std::uint16_t value = 1;
    while (value < n) {
        value = static_cast<std::uint16_t>(value * 2);
    }
    return static_cast<std::uint16_t>(value - 1);
}

std::string generate(std::string_view alphabet, std::size_t size) {
    if (alphabet.empty() || alphabet.size() > 256) {
        raise(Error::ValueOutOfRange, "nanoid alphabet must hold 1 to 256 symbols");
    }
    const auto length = static_cast<std::uint16_t>(alphabet.size());
    const std::uint16_t mask = nextPow2Mask(length);
    std::string out(size, '\0');
    RandomBytes random;
    for (std::size_t i = 0; i < size;) {
        // With 36 symbols the mask is 63: byte 200 gives 8 and is used, byte 100 gives 36 and is
        // redrawn. A modulo would favour the first symbols.
        const std::uint16_t index = random.next() & mask;
        if (index < length) {
            out[i] = alphabet[index];
            ++i;
        }
    }
    return out;
}

std::string generateDefault() {
    return generate(kDefaultAlphabet, kDefaultSize);
}

} // namespace nanoid
