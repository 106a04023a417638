// What the fuzz targets share: text that ends where its bytes end, so that
// AddressSanitizer sees a read past it, and a check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace fuzz {

// A copy of `bytes` and a NUL in a block of exactly that size: a
// std::string's spare capacity would hide a read one past the end.
inline std::unique_ptr<char[]> exact_text(const std::string& bytes) {
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return text;
}

// Ends the run, which keeps the input that broke `what`.
inline void expect(bool held, const char* what) {
    if (held)
        return;
    std::fprintf(stderr, "fuzz: does not hold: %s\n", what);
    std::abort();
}

} // namespace fuzz
