/*
 * Checks the text that sysfsIdentity() derives for a terminal's device number from a sysfs tree.
 * The trees are written by FakeSysfs into temporary folders and passed in by their root; the last
 * test reads the machine's own /sys instead. A USB device is told by its serial number or, without
 * one, by bus and socket; other hardware by its place in the tree. An empty text means that the
 * tree has nothing to tell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>

#include "fake_sysfs.h"
#include "line/local/device_identity.h"
#include "pty_pair.h"

// Who a device is, as sysfs tells it: what makes an adapter that comes back the same one.

namespace {

const dev_t usb0 = makedev(188, 0);

struct Case {
    const char* name;
    std::function<void(FakeSysfs&)> tree;
    dev_t number;
    const char* identity;
};

}  // namespace

TEST(DeviceIdentity, AsTheTreeTellsIt) {
    const Case cases[] = {
        {"an adapter with a serial number", [](FakeSysfs& t) { t.usbAdapter(usb0, "2", "A50285BI"); }, usb0,
         "USB 0403:6001 serial A50285BI interface 00 port 0"},
        {"one without: its place on the bus", [](FakeSysfs& t) { t.usbAdapter(usb0, "2.3", ""); }, usb0,
         "USB 0403:6001 at 1-2.3 interface 00 port 0"},
        {"the second port of a two-port adapter",
         [](FakeSysfs& t) {
             // The parts of the identity lie on different levels: vendor, product and serial here,
             // the interface number one folder down, the port number in the terminal's own folder.
             t.hardware("pci0000:00/usb1/1-4", {{"idVendor", "0403"}, {"idProduct", "6010"}, {"busnum", "1"}, {"serial", "FT2"}});
             t.hardware("pci0000:00/usb1/1-4/1-4:1.1", {{"bInterfaceNumber", "01"}});
             t.hardware("pci0000:00/usb1/1-4/1-4:1.1/ttyUSB1", {{"port_number", "0"}});
             t.terminal(makedev(188, 1), "pci0000:00/usb1/1-4/1-4:1.1/ttyUSB1", "ttyUSB1");
         },
         makedev(188, 1), "USB 0403:6010 serial FT2 interface 01 port 0"},
        {"a board's own USB port (its terminal on the interface)",
         [](FakeSysfs& t) {
             t.hardware("pci0000:00/usb3/3-1", {{"idVendor", "2e8a"}, {"idProduct", "000a"}, {"busnum", "3"}, {"serial", "E6614C"}});
             t.hardware("pci0000:00/usb3/3-1/3-1:1.0", {{"bInterfaceNumber", "00"}});
             // Linked straight to the interface, with no folder that has a port_number, so the
             // expected identity ends after the interface.
             t.terminal(makedev(166, 0), "pci0000:00/usb3/3-1/3-1:1.0", "ttyACM0");
         },
         makedev(166, 0), "USB 2e8a:000a serial E6614C interface 00"},
        {"an on-board port: its place in the tree",
         [](FakeSysfs& t) {
             t.hardware("pnp0/00:05", {});
             t.terminal(makedev(4, 64), "pnp0/00:05", "ttyS0");
         },
         makedev(4, 64), "at pnp0/00:05"},
        {"a virtual terminal: nothing to tell", [](FakeSysfs& t) { t.terminal(makedev(4, 1), "", "tty1"); }, makedev(4, 1), ""},
        {"a number the tree does not know", [](FakeSysfs& t) { t.usbAdapter(usb0, "2", "A1"); }, makedev(188, 7), ""},
    };
    for (const Case& c : cases) {
        FakeSysfs tree;
        c.tree(tree);
        EXPECT_EQ(sysfsIdentity(tree.root.string(), c.number), c.identity) << c.name;
    }
    // A missing tree gives the empty text too, not an exception.
    EXPECT_EQ(sysfsIdentity("/no/such/tree", usb0), "");
}

TEST(DeviceIdentity, ASerialNumberFollowsTheAdapterToAnotherSocketAndAPlaceDoesNot) {
    FakeSysfs before, after;
    before.usbAdapter(usb0, "2", "A1");
    after.usbAdapter(usb0, "3", "A1");
    EXPECT_EQ(sysfsIdentity(before.root.string(), usb0), sysfsIdentity(after.root.string(), usb0));
    // Rewrites the same tree: an empty serial removes the attribute written above, which leaves
    // the sockets, 1-2 and 1-3, to tell the two apart.
    before.usbAdapter(usb0, "2", "");
    after.usbAdapter(usb0, "3", "");
    EXPECT_NE(sysfsIdentity(before.root.string(), usb0), sysfsIdentity(after.root.string(), usb0));
}

TEST(DeviceIdentity, ThisMachinesTreeKnowsNoPseudoTerminal) {
    // What makes a pair's identity its own (device_identity.h) rather than the tree's.
    PtyPair pty;
    struct stat status {};
    ASSERT_EQ(::fstat(pty.slaveFd, &status), 0);
    // st_rdev is the number of the terminal itself; st_dev would be that of the filesystem its
    // node is on.
    EXPECT_EQ(sysfsIdentity("/sys", status.st_rdev), "");
}
