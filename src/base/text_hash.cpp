#include "base/text_hash.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace text_hash::detail {

std::uint64_t drawSecret() {
    std::array<unsigned char, 8> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = fd_io::retryOnInterrupt(
            [&] { return getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
        if (n < 0) {
            raise(Error::SystemResources, std::string("getrandom: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    std::uint64_t secret = 0;
    std::memcpy(&secret, bytes.data(), sizeof secret);
    return secret;
}

} // namespace text_hash::detail
