#include "line/line.h"

#include <cstring>

#include <unistd.h>

namespace {
constexpr const char* noLineControl = "the port carries no line control";
}

void Line::dropCopy() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string Line::setModemLines(std::optional<bool>, std::optional<bool>, std::vector<std::uint8_t>&) {
    return noLineControl;
}

std::string Line::setBreak(bool, std::vector<std::uint8_t>&) { return noLineControl; }

std::string modemLineNames(std::optional<bool> dtr, std::optional<bool> rts) {
    if (dtr && rts) return "DTR and RTS";
    return dtr ? "DTR" : "RTS";
}

OpenError OpenError::of(int number) { return {number, std::strerror(number)}; }
