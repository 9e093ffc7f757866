#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

// A sysfs tree in a temporary folder, laid out as the kernel's: dev/char/MAJOR:MINOR links to the
// number's class folder, whose `device` link leads to the hardware under devices/. A test plays
// an adapter plugged in, pulled out or swapped by writing it.
class FakeSysfs {
public:
    FakeSysfs() {
        char folder[] = "/tmp/fake-sysfs-XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
        root = folder;
        std::filesystem::create_directories(root / "dev" / "char");
    }
    ~FakeSysfs() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // A folder under devices/ with these attributes (made, or rewritten).
    void hardware(const std::string& folder, const std::map<std::string, std::string>& attributes) {
        const auto at = root / "devices" / folder;
        std::filesystem::create_directories(at);
        for (const auto& [name, value] : attributes) std::ofstream(at / name) << value << '\n';
    }
    void remove(const std::string& folder, const std::string& attribute) {
        std::filesystem::remove(root / "devices" / folder / attribute);
    }
    // `number` is the terminal `name` of the hardware at `folder` ("" : a virtual one, with none).
    void terminal(dev_t number, const std::string& folder, const std::string& name) {
        const auto classFolder = root / "devices" / (folder.empty() ? "virtual/tty" : folder + "/tty") / name;
        std::filesystem::create_directories(classFolder);
        std::filesystem::remove(classFolder / "device");
        if (!folder.empty()) std::filesystem::create_directory_symlink(root / "devices" / folder, classFolder / "device");
        const auto link = root / "dev" / "char" / key(number);
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(classFolder, link);
    }
    // The number leaves the tree: the device was removed.
    void unplug(dev_t number) { std::filesystem::remove(root / "dev" / "char" / key(number)); }

    // An FTDI-like adapter in socket 1-`socket` of bus 1, its one port at `number`.
    void usbAdapter(dev_t number, const std::string& socket, const std::string& serial) {
        const std::string hub = "pci0000:00/0000:00:14.0/usb1";
        hardware(hub, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"busnum", "1"}});
        const std::string device = hub + "/1-" + socket;
        hardware(device, {{"idVendor", "0403"}, {"idProduct", "6001"}, {"busnum", "1"}});
        if (serial.empty()) remove(device, "serial");
        else hardware(device, {{"serial", serial}});
        hardware(device + "/1-" + socket + ":1.0", {{"bInterfaceNumber", "00"}});
        hardware(device + "/1-" + socket + ":1.0/ttyUSB0", {{"port_number", "0"}});
        terminal(number, device + "/1-" + socket + ":1.0/ttyUSB0", "ttyUSB0");
    }

    std::filesystem::path root;

private:
    static std::string key(dev_t number) { return std::to_string(major(number)) + ":" + std::to_string(minor(number)); }
};
