// Prints decay_weights of each h read from standard input, for the check
// against mpmath in tests/test_weights.py.  One h per line as the 16
// hexadecimal digits of its bits; E, W and K per line, the same way.
#include "bank/exponential.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

int main() {
    std::uint64_t in;
    while (std::scanf("%" SCNx64, &in) == 1) {
        double h;
        std::memcpy(&h, &in, sizeof h);
        const velmorad::DecayWeights w = velmorad::decay_weights(h);
        std::printf("%016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", bits(w.E), bits(w.W), bits(w.K));
    }
    return 0;
}
