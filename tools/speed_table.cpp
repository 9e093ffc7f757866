// Prints the speed codes of the C library this is compiled against as a Python module, so that
// Python code never takes them from the interpreter's termios (which may come from another C
// library with other codes).
#include <termios.h>

#include <cstdio>

#define SPEED(rate) {rate, B##rate},

int main() {
    const struct {
        unsigned long rate;
        unsigned long code;
    } speeds[] = {
        SPEED(50) SPEED(75) SPEED(110) SPEED(134) SPEED(150) SPEED(200) SPEED(300) SPEED(600)
        SPEED(1200) SPEED(1800) SPEED(2400) SPEED(4800) SPEED(9600) SPEED(19200) SPEED(38400)
        SPEED(57600) SPEED(115200) SPEED(230400)
#ifdef B460800
        SPEED(460800)
#endif
#ifdef B500000
        SPEED(500000) SPEED(576000)
#endif
#ifdef B921600
        SPEED(921600)
#endif
#ifdef B1000000
        SPEED(1000000) SPEED(1152000) SPEED(1500000) SPEED(2000000)
#endif
#ifdef B2500000
        SPEED(2500000) SPEED(3000000) SPEED(3500000) SPEED(4000000)
#endif
    };
    std::puts("\"\"\"Line rates and their speed codes in the C library the Tracer module was built with.\"\"\"");
    std::puts("");
    std::puts("CODES: dict[int, int] = {");
    for (const auto& s : speeds) std::printf("    %lu: %lu,\n", s.rate, s.code);
    std::puts("}");
}
