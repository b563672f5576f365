// Prints fixed_exp of each argument read from standard input, for the
// cross-check against mpmath in tests/test_fixed_exp.py.  One argument per
// line as the 16 hexadecimal digits of its bits; one result per line, the
// same way.
#include "bank/exponential.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    std::uint64_t in;
    while (std::scanf("%" SCNx64, &in) == 1) {
        double a;
        std::memcpy(&a, &in, sizeof a);
        const double e = velmorad::fixed_exp(a);
        std::uint64_t out;
        std::memcpy(&out, &e, sizeof out);
        std::printf("%016" PRIx64 "\n", out);
    }
    return 0;
}
