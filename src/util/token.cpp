/*
 * Fills 16 bytes from getrandom, retrying after short reads and EINTR, and stops on any other
 * error. If the bytes are not all filled, all 16 are drawn again from std::random_device. The
 * bytes are then written as 32 lower-case hex digits, high nibble first.
 */
#include "util/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace fw {

std::string random_token() {
    std::uint8_t bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        // A return of zero simply loops again.
        if (n > 0) have += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (have < sizeof bytes) {
        // No getrandom (a kernel before 3.17): the library's device reads /dev/urandom.
        std::random_device device;
        // The fallback overwrites every byte, including any that getrandom had filled. Each draw
        // contributes only its low eight bits.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace fw
