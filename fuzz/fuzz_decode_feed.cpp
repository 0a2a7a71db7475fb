// decode_feed on arbitrary bytes with a fixed key whose private half nobody holds: it must never
// crash, never raise anything but ValidationError, and never accept.

#include "updates/updates.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
const QByteArray KEY = "f164e456a881fef64c491f77f58b02628eef17eb78729e4ee4c62c81bd02127e";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        vesk::decode_feed(raw, KEY);
    } catch (const vesk::ValidationError&) {
        return 0;
    }
    std::abort(); // accepted without a signature
}
