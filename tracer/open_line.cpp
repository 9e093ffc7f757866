#include "open_line.h"

#include <variant>

#include "device_file.h"
#include "network_line.h"
#include "port_name.h"
#include "speed_codes.h"

std::unique_ptr<Line> openLine(const std::string& port, std::uint32_t baud, const LineOptions& options, int cancel,
                               std::string& error) {
    if (!isUrl(port)) return DeviceLine::open(port, baud, options, error);
    auto parsed = parseUrl(port);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        error = *why;
        return nullptr;
    }
    return NetworkLine::open(std::get<RemotePort>(parsed), lineRate(baud), options, cancel, error);
}
