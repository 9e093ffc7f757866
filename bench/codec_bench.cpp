// Codec throughput against memcpy of the same bytes. Prints one line per case:
// "name<TAB>codec MB/s<TAB>memcpy MB/s", each the median of five timed rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codec/seven_bit_encoding.h"

using namespace SevenBitEncoding;

namespace {

// Median throughput of `work`, which handles `bytes` message bytes per call.
double megabytesPerSecond(std::size_t bytes, const std::function<void()>& work) {
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
        std::size_t calls = 0;
        const auto began = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::duration<double>(0);
        do {
            for (int i = 0; i < 16; ++i) work();
            calls += 16;
            elapsed = std::chrono::steady_clock::now() - began;
        } while (elapsed.count() < 0.1);
        rates.push_back(static_cast<double>(bytes * calls) / elapsed.count() / 1e6);
    }
    std::nth_element(rates.begin(), rates.begin() + 2, rates.end());
    return rates[2];
}

}  // namespace

int main() {
    for (std::size_t size : {std::size_t{16}, std::size_t{1024}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> message(size), copy(size), frame(getEncodedBufferSize(size)), decoded(frame.size());
        std::mt19937 random(1);
        for (auto& b : message) b = static_cast<std::uint8_t>(random());
        const std::size_t frameSize = encodeBuffer(message.data(), size, frame.data());
        volatile std::uint8_t sink = 0;

        const double memcpyRate = megabytesPerSecond(size, [&] {
            std::memcpy(copy.data(), message.data(), size);
            sink = sink + copy[size / 2];
        });
        const double encodeRate = megabytesPerSecond(size, [&] {
            encodeBuffer(message.data(), size, frame.data());
            sink = sink + frame[size / 2];
        });
        const double decodeRate = megabytesPerSecond(size, [&] {
            decodeBuffer(frame.data(), frameSize, decoded.data(), decoded.size());
            sink = sink + decoded[size / 2];
        });
        const char* unit = size >= (1u << 20) ? "MiB" : size >= 1024 ? "KiB" : "B";
        const std::size_t shown = size >= (1u << 20) ? size >> 20 : size >= 1024 ? size >> 10 : size;
        std::printf("encodeBuffer %zu %s\t%.1f\t%.1f\n", shown, unit, encodeRate, memcpyRate);
        std::printf("decodeBuffer %zu %s\t%.1f\t%.1f\n", shown, unit, decodeRate, memcpyRate);
    }
}
