// The choice of a variant per update: VELMORAD_KERNEL, the table of
// processors, the calibration.  Every variant gives the same bits (the
// variant tests), so what is tested here is which one is chosen and why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bank/exponential.hpp"
#include "model/kernel.hpp"

namespace {

using velmorad::ChoiceHow;
using velmorad::KernelChoice;
using velmorad::KernelFunction;
using velmorad::KernelUpdate;
using velmorad::KernelVariant;
using velmorad::Processor;

Processor processor(const char* vendor, unsigned family, unsigned model) {
    Processor p{};
    std::snprintf(p.vendor, sizeof p.vendor, "%s", vendor);
    p.family = family;
    p.model = model;
    return p;
}

struct TableCase {
    const char* what;
    Processor processor;
    const char* update;
    bool listed;
    KernelVariant variant;  // when listed
};

TEST(KernelTable, RowsByVendorFamilyModelAndUpdate) {
    const TableCase cases[] = {
        {"Zen 5 EPYC, Euler", processor("AuthenticAMD", 0x1a, 0x02), "euler", true, KernelVariant::avx512},
        {"Zen 5 EPYC, exponential", processor("AuthenticAMD", 0x1a, 0x02), "exponential", true,
         KernelVariant::avx512},
        {"Zen 3 EPYC, Euler", processor("AuthenticAMD", 0x19, 0x01), "euler", true, KernelVariant::avx2_fma},
        {"Zen 3 EPYC, exponential", processor("AuthenticAMD", 0x19, 0x01), "exponential", true,
         KernelVariant::avx2_fma},
        {"family 0x1A, model 0x44: not measured", processor("AuthenticAMD", 0x1a, 0x44), "euler", false,
         KernelVariant::baseline},
        {"Zen 4 (family 0x19, model 0x11): not measured", processor("AuthenticAMD", 0x19, 0x11), "euler", false,
         KernelVariant::baseline},
        {"an update no row names", processor("AuthenticAMD", 0x1a, 0x02), "no such update", false,
         KernelVariant::baseline},
        {"another vendor, the same family", processor("GenuineIntel", 0x1a, 0x02), "euler", false,
         KernelVariant::baseline},
        {"Intel family 6", processor("GenuineIntel", 0x6, 0x55), "euler", false, KernelVariant::baseline},
        {"no vendor (off x86)", processor("", 0, 0), "euler", false, KernelVariant::baseline},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        KernelVariant got = KernelVariant::baseline;
        ASSERT_EQ(velmorad::table_variant(c.processor, c.update, &got), c.listed);
        if (c.listed) EXPECT_STREQ(velmorad::kernel_variant_name(got), velmorad::kernel_variant_name(c.variant));
    }
}

// Sets VELMORAD_KERNEL for one scope, or unsets it (null), and puts back
// what was there.
class Environment {
public:
    explicit Environment(const char* value) {
        if (const char* old = std::getenv("VELMORAD_KERNEL")) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr) {
            setenv("VELMORAD_KERNEL", value, 1);
        } else {
            unsetenv("VELMORAD_KERNEL");
        }
    }
    ~Environment() {
        if (had_) {
            setenv("VELMORAD_KERNEL", old_.c_str(), 1);
        } else {
            unsetenv("VELMORAD_KERNEL");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

const KernelUpdate& (*const UPDATES[])() noexcept = {&velmorad::euler_update, &velmorad::exponential_update};

// Without the variable: the table's variant where this processor has a row
// it runs, else the calibration's; either runs here.
TEST(KernelChoice, TableElseCalibration) {
    const Environment unset(nullptr);
    for (auto update : UPDATES) {
        SCOPED_TRACE(update().name);
        const KernelChoice c = velmorad::choose_kernel(update());
        ASSERT_TRUE(velmorad::kernel_variant_runs_here(c.variant));
        EXPECT_EQ(c.run, update().built[static_cast<std::size_t>(c.variant)]);
        KernelVariant listed = KernelVariant::baseline;
        if (velmorad::table_variant(velmorad::this_processor(), update().name, &listed) &&
            velmorad::kernel_variant_runs_here(listed)) {
            EXPECT_EQ(c.how, ChoiceHow::table);
            EXPECT_EQ(c.variant, listed);
        } else {
            EXPECT_EQ(c.how, ChoiceHow::calibration);
        }
    }
}

// Every variant this processor runs can be forced, for every update; an
// empty value is no value.
TEST(KernelChoice, EnvironmentForcesEveryRunnableVariant) {
    char message[512];
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        if (!velmorad::kernel_variant_runs_here(v)) continue;
        const Environment forced(velmorad::kernel_variant_name(v));
        EXPECT_FALSE(velmorad::kernel_environment_problem(message, sizeof message));
        for (auto update : UPDATES) {
            const KernelChoice c = velmorad::choose_kernel(update());
            EXPECT_EQ(c.variant, v) << update().name;
            EXPECT_EQ(c.how, ChoiceHow::environment);
            EXPECT_EQ(c.run, update().built[static_cast<std::size_t>(v)]);
        }
    }
    const Environment empty("");
    EXPECT_FALSE(velmorad::kernel_environment_problem(message, sizeof message));
    EXPECT_NE(velmorad::choose_kernel(velmorad::euler_update()).how, ChoiceHow::environment);
}

// A name of no variant, or of one this processor cannot run: one line with
// the variable, the value and every variant that runs here; the choice
// itself goes on as if the variable were unset.
TEST(KernelChoice, EnvironmentProblemsNameTheValueAndTheRunnableVariants) {
    std::vector<std::string> bad = {"avx9", "AVX2", "avx2 ", "sse2,avx2", "avx512_256"};
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        if (!velmorad::kernel_variant_runs_here(v)) bad.push_back(velmorad::kernel_variant_name(v));
    }
    for (const std::string& value : bad) {
        SCOPED_TRACE(value);
        const Environment wrong(value.c_str());
        char message[512];
        ASSERT_TRUE(velmorad::kernel_environment_problem(message, sizeof message));
        const std::string text = message;
        EXPECT_EQ(text.rfind("VELMORAD_KERNEL=" + value + ":", 0), 0u) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
            const std::string name = std::string(" ") + velmorad::kernel_variant_name(v);
            const std::string listed = text.substr(text.find("runs:"));
            EXPECT_EQ(listed.find(name) != std::string::npos, velmorad::kernel_variant_runs_here(v)) << text;
        }
        EXPECT_NE(velmorad::choose_kernel(velmorad::euler_update()).how, ChoiceHow::environment);
    }
}

// The calibration picks the fast one: an update whose instances all spin
// for a few microseconds but one.
void step_then_wait(double* x, const double* u, double T, double dt, double* y) noexcept {
    velmorad::kernel_variant_function(KernelVariant::baseline)(x, u, T, dt, y);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(KernelChoice, CalibrationPicksTheFastestVariant) {
    const KernelFunction fast = velmorad::kernel_variant_function(KernelVariant::baseline);
    for (KernelVariant v : velmorad::KERNEL_VARIANTS) {
        if (!velmorad::kernel_variant_runs_here(v)) continue;
        KernelFunction built[velmorad::VARIANT_COUNT];
        for (std::size_t k = 0; k < velmorad::VARIANT_COUNT; ++k) built[k] = &step_then_wait;
        built[static_cast<std::size_t>(v)] = fast;
        EXPECT_EQ(velmorad::calibrate_kernel(KernelUpdate{"test", built}), v) << velmorad::kernel_variant_name(v);
    }
}

}  // namespace
