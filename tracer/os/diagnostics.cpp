#include "os/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

void toStandardError(const Diagnostic& said) {
    std::string line = said.text + '\n';
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // closed, or full for good: the line is lost, the tracer goes on
        done += static_cast<std::size_t>(wrote);
    }
}

// A plain pointer, read without a lock: a forked child, or a signal, never waits for it.
std::atomic<DiagnosticSink> current{toStandardError};

}  // namespace

void say(Said code, std::string text) { current.load()(Diagnostic{code, std::move(text)}); }

DiagnosticSink swapDiagnosticSink(DiagnosticSink sink) { return current.exchange(sink ? sink : toStandardError); }
