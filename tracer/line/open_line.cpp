/*
 * Sends a path to the local device code and a URL to the network code; a URL that does not parse
 * ends here with EINVAL and the parser's text.
 */
#include "line/open_line.h"

#include <variant>

#include "line/local/device_file.h"
#include "line/remote/network_opening.h"
#include "line/port_name.h"
#include "line/local/speed_codes.h"

std::unique_ptr<Line> openLine(const std::string& port, std::uint32_t baud, const LineOptions& options, int cancel,
                               OpenError& error, const std::function<bool(int)>& take, NetworkOpening::Addresses* found) {
    if (!isUrl(port)) return DeviceLine::open(port, baud, options, error, take);
    auto parsed = parseUrl(port);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        error = {EINVAL, *why};
        return nullptr;
    }
    // The network side works in bits per second, so a speed code is translated first: B115200
    // becomes 115200.
    return NetworkOpening::open(std::get<RemotePort>(parsed), lineRate(baud), options, cancel, error, found);
}
