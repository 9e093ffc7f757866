#pragma once

#include <iostream>
#include <string>

// One line on standard error in a single write, so that the lines of threads that report at
// once (writers in a gap, say) never run into each other.
inline void sayLine(std::string line) {
    line += '\n';
    std::cerr << line;
}
