// Prints the speed codes of the C library this is compiled against as a Python module, so that
// Python code never takes them from the interpreter's termios (which may come from another C
// library with other codes).
#include <cstdio>

#include "line/local/speed_codes.h"

int main() {
    std::puts("\"\"\"Line rates and their speed codes in the C library the Tracer module was built with.\"\"\"");
    std::puts("");
    std::puts("CODES: dict[int, int] = {");
    for (const auto& s : speedCodes)
        if (s.rate > 0) std::printf("    %lu: %lu,\n", static_cast<unsigned long>(s.rate), static_cast<unsigned long>(s.code));
    std::puts("}");
}
