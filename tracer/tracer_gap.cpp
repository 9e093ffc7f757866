#include "tracer.h"

#include <iostream>

#include "diagnostics.h"

// A gap: the terminal went away while the reader ran, or the connection to a remote port was
// lost. Its descriptor is closed at once, so that the kernel can free the device (a USB adapter
// plugged back gets its old name) and nothing of the tracer's touches that number again; then the
// same port is opened every read timeout until the device is back, or stop() ends the reader.

Line* Tracer::followGap(const char* why) {
    sayLine(std::string("Tracer: device gone: ") + why);
    letGo();
    // A failed open is not worth a line: the device is expected away (missing, busy, refused)
    // until it comes back, and one line said so already.
    for (;;) {
        pause();  // one read timeout, or until stop() rings
        if (!running) return nullptr;
        if (Line* back = reopen()) return back;
    }
}

void Tracer::letGo() {
    {
        std::unique_lock lock(queueMutex);
        connected = false;  // no waiter claims the device from now on
        if (deviceClaimed) {
            // A waiter polls it: it lets go when rung, before the number may be reused.
            lineBell.signal();
            deviceReleased.wait(lock, [this] { return !deviceClaimed; });
            lineBell.clear();
        }
        // Half a frame from before the gap is noise: never joined to the bytes after it.
        rxBuffer.reset();
        releaseBatch();  // what came before the gap is not held through it
    }
    // Under the write lock, so that a writer never has its descriptor closed (or its number
    // reused) in the middle of a frame; a writer on a dead line fails at once.
    std::lock_guard lock(writeMutex);
    closePort();
}

Line* Tracer::reopen() {
    std::string error;
    // A connect in progress gives up when stop() rings.
    auto opened = openLine(port, baud, wake.get(), error);
    if (!opened) return nullptr;
    takeEarly(*opened);
    Line* back = opened.get();
    {
        std::lock_guard lock(writeMutex);
        line = std::move(opened);
        fd = back->handle();
    }
    {
        std::lock_guard lock(queueMutex);
        connected = true;
    }
    std::cerr << "Tracer: device back\n";
    return back;
}
