#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line/line.h"
#include "line/remote/network_opening.h"

// Opens the line `port` names with the tracer's settings at `baud` (a speed code of the C library
// or a rate) and `options`: a path as a local device, rfc2217:// and socket:// as a remote port.
// Waiting for a remote host ends when `cancel` becomes readable. On failure null, with `error`
// saying why. A local device is first shown to `take`, as DeviceLine::open() does. A remote
// port's host is looked up, and its addresses given to `found` when it is given.
std::unique_ptr<Line> openLine(const std::string& port, std::uint32_t baud, const LineOptions& options, int cancel,
                               OpenError& error, const std::function<bool(int)>& take = {},
                               NetworkOpening::Addresses* found = nullptr);
