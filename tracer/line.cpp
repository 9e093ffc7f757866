#include "line.h"

#include <unistd.h>

#include <variant>

#include "device_file.h"
#include "network_line.h"
#include "port_name.h"
#include "speed_codes.h"

void Line::dropCopy() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::unique_ptr<Line> openLine(const std::string& port, std::uint32_t baud, int cancel, std::string& error) {
    if (!isUrl(port)) return DeviceLine::open(port, baud, error);
    auto parsed = parseUrl(port);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        error = *why;
        return nullptr;
    }
    return NetworkLine::open(std::get<RemotePort>(parsed), lineRate(baud), cancel, error);
}

std::uint32_t lineRate(std::uint32_t baud) {
    for (const SpeedCode& s : speedCodes)
        if (s.code == baud) return static_cast<std::uint32_t>(s.rate);
    return baud;
}
