// decodeBuffer and decodeValue against the bit-by-bit reference, for any input and capacity.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reference.h"
#include "codec/seven_bit_encoding.h"

// Takes the capacity from the first two bytes and the frame from the rest. The default
// decodeBuffer, the detail one called with false and the reference must then give equal bytes and
// length; any difference aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Runs from 0 to size + 7, so output gets cut short as well as left with room: ten input bytes
    // starting 1, 2 give 258 % 18 = 6, one less than the seven bytes that eight frame bytes hold.
    const std::size_t capacity = (std::size_t{data[0]} << 8 | data[1]) % (size + 8);
    data += 2;
    size -= 2;

    // Exactly `capacity` bytes, so the address sanitizer sees any write past it.
    std::vector<std::uint8_t> out(capacity);
    const auto n = SevenBitEncoding::decodeBuffer(size ? data : nullptr, size, capacity ? out.data() : nullptr, capacity);
    out.resize(n);
    if (out != reference::decode(data, size, capacity)) std::abort();
    std::vector<std::uint8_t> portable(capacity);
    portable.resize(SevenBitEncoding::detail::decodeBuffer(size ? data : nullptr, size,
                                                           capacity ? portable.data() : nullptr, capacity, false));
    if (portable != out) std::abort();

    std::uint64_t consumed = 0;
    std::size_t expectedConsumed = 0;
    const auto value = SevenBitEncoding::decodeValue(size ? data : nullptr, size, consumed);
    if (value != reference::decodeValue(data, size, expectedConsumed) || consumed != expectedConsumed) std::abort();
    return 0;
}
