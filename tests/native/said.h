#pragma once

#include <cstddef>
#include <string>

// How many times `part` was said in `text` (captured output).
inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}
