#include "line/local/device_identity.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "line/local/line_settings.h"

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without its newline; "" when there is none.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

bool below(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

std::string sysfsIdentity(const std::string& root, dev_t device) {
    std::error_code error;
    const fs::path base = fs::canonical(root, error);
    if (error) return {};
    const fs::path node = base / "dev" / "char" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    // The hardware behind the number; a virtual terminal has none.
    const fs::path hardware = fs::canonical(node / "device", error);
    const fs::path devices = base / "devices";
    if (error || !below(hardware, devices)) return {};
    // The nearest USB device above it is the adapter (one further up is a hub).
    for (fs::path usb = hardware; below(usb, devices); usb = usb.parent_path()) {
        if (!fs::exists(usb / "idVendor", error) || !fs::exists(usb / "busnum", error)) continue;
        // Its place: bus and ports ("1-2.3"), the same wherever it was plugged in that socket.
        const std::string serial = attribute(usb / "serial");
        std::string identity = "USB " + attribute(usb / "idVendor") + ":" + attribute(usb / "idProduct") +
                               (serial.empty() ? " at " + usb.filename().string() : " serial " + serial);
        // Which of its interfaces, and of the interface's ports, when it has several.
        if (const fs::path inside = hardware.lexically_relative(usb); inside != ".") {
            if (const std::string number = attribute(usb / *inside.begin() / "bInterfaceNumber"); !number.empty())
                identity += " interface " + number;
        }
        if (const std::string port = attribute(hardware / "port_number"); !port.empty()) identity += " port " + port;
        return identity;
    }
    return "at " + hardware.lexically_relative(devices).generic_string();
}

void FollowedDevice::took(int handle) {
    witness.reset();
    pairGone = false;
    kind = Kind::any;
    identity.clear();
    struct stat status {};
    if (::fstat(handle, &status) != 0 || !S_ISCHR(status.st_mode) || !::isatty(handle)) return;
    device = status.st_rdev;
    mount = status.st_dev;
    identity = sysfsIdentity(root, device);
    kind = !identity.empty() ? Kind::named : isPtySlaveDevice(device) ? Kind::pair : Kind::number;
}

void FollowedDevice::lost(int handle) {
    if (kind != Kind::pair) return;
    struct stat status {};
    // Unlinked: its other side has closed, and the pair ends with this descriptor. A pair that
    // cannot be held (no descriptor left) cannot be told from the next one either: it is not
    // taken back rather than mistaken.
    if (::fstat(handle, &status) != 0 || status.st_nlink == 0 || !witness.take(::fcntl(handle, F_DUPFD_CLOEXEC, 0)))
        pairGone = true;
}

void FollowedDevice::look() {
    struct stat held {};
    if (witness.get() >= 0 && (::fstat(witness.get(), &held) != 0 || held.st_nlink == 0)) {
        witness.reset();  // the pair ends here: the kernel may free it, and its number
        pairGone = true;
    }
}

FollowedDevice::Verdict FollowedDevice::at(const std::string& path) {
    look();
    struct stat status {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) return Verdict::away;
    return judge(status);
}

FollowedDevice::Verdict FollowedDevice::of(int handle) {
    look();
    struct stat status {};
    if (::fstat(handle, &status) != 0) return Verdict::away;
    return judge(status);
}

FollowedDevice::Verdict FollowedDevice::judge(const struct stat& status) {
    const bool character = S_ISCHR(status.st_mode);
    switch (kind) {
    case Kind::any:
        return Verdict::own;
    case Kind::named: {
        if (!character) return Verdict::another;
        if (const std::string now = sysfsIdentity(root, status.st_rdev); !now.empty())
            return now == identity ? Verdict::own : Verdict::another;
        // A number the tree does not know: a device being added or removed, unless it is a
        // pseudo-terminal, which the tree never knows.
        return isPtySlaveDevice(status.st_rdev) ? Verdict::another : Verdict::away;
    }
    case Kind::pair:
        if (pairGone) return Verdict::another;
        return character && status.st_rdev == device && status.st_dev == mount ? Verdict::own : Verdict::another;
    case Kind::number:
        return character && status.st_rdev == device ? Verdict::own : Verdict::another;
    }
    return Verdict::another;
}
