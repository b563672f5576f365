// The kernel's own reading of the processor (CPUID and XGETBV) against two
// independent witnesses: the flags Linux lists in /proc/cpuinfo (which it
// clears for state the kernel does not save), and GCC's feature table.  A
// detection that answered "no" everywhere would pass every bit test (the
// baseline gives the same bits) and only show as lost speed; here it fails.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "model/kernel.hpp"

namespace {

using velmorad::KernelVariant;
using velmorad::kernel_variant_function;
using velmorad::kernel_variant_name;

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

// The flags of the first processor in /proc/cpuinfo; empty if there is none.
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string word; words >> word;) flags.insert(word);
        return flags;
    }
    return {};
}

struct Expected {
    KernelVariant variant;
    std::set<std::string> flags;  // every one needed
};

const Expected NEEDS[] = {
    {KernelVariant::avx2, {"avx2"}},
    {KernelVariant::avx512_256, {"avx512f", "avx512vl", "avx512dq"}},
    {KernelVariant::avx2_fma, {"avx2", "fma"}},
};

TEST(CpuFeatures, AgreeWithProcCpuinfo) {
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    for (const Expected& e : NEEDS) {
        bool listed = true;
        for (const std::string& f : e.flags) listed = listed && flags.count(f) != 0;
        EXPECT_EQ(kernel_variant_function(e.variant) != nullptr, listed) << kernel_variant_name(e.variant);
    }
}

#if !defined(__clang__)
// GCC's table is filled in by libgcc from the same instructions; it is a
// second reading, not the one the kernel uses.
TEST(CpuFeatures, AgreeWithGccFeatureTable) {
    __builtin_cpu_init();
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx2) != nullptr, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx512_256) != nullptr,
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                  __builtin_cpu_supports("avx512dq"));
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx2_fma) != nullptr,
              __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}
#endif

// The first processor's field of /proc/cpuinfo, such as "vendor_id"; empty
// if there is none.
std::string cpuinfo_field(const std::string& field) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.find_first_not_of(" \t", field.size()) != colon) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return {};
}

// The processor the table knows it by: vendor, family and model as Linux
// prints them (it combines family and model the same way).
TEST(CpuFeatures, ProcessorAgreesWithProcCpuinfo) {
    const std::string vendor = cpuinfo_field("vendor_id");
    if (vendor.empty()) GTEST_SKIP() << "no vendor_id line in /proc/cpuinfo";
    const velmorad::Processor& p = velmorad::this_processor();
    EXPECT_EQ(std::string(p.vendor), vendor);
    EXPECT_EQ(p.family, std::stoul(cpuinfo_field("cpu family")));
    EXPECT_EQ(p.model, std::stoul(cpuinfo_field("model")));
}

// The 8-lane variant runs wherever AVX-512 F, VL and DQ do (every such
// processor has FMA and AVX2 too).
TEST(CpuFeatures, EightLanesRunWithAvx512) {
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const bool avx512 = flags.count("avx512f") && flags.count("avx512vl") && flags.count("avx512dq") &&
                        flags.count("avx2") && flags.count("fma");
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx512) != nullptr, avx512);
}

#else

TEST(CpuFeatures, OtherProcessorsRunTheBaselineOnly) {
    EXPECT_EQ(velmorad::selected_kernel_variant(), KernelVariant::baseline);
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx2), nullptr);
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx512_256), nullptr);
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx2_fma), nullptr);
    EXPECT_EQ(kernel_variant_function(KernelVariant::avx512), nullptr);
}

#endif

}  // namespace
