// Tests of the exception barrier behind the entry guard: the wrapper keeps
// the body's signature and adds noexcept, passes ordinary results and
// arguments through untouched, and turns every kind of thrown value into
// exactly one report followed by the failure value of the result's
// convention.  The policy here records instead of raising a Python exception.
#include "common/exception_barrier.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using velmorad::barrier;

std::vector<std::string> reports;

struct Recorder {
    static void no_memory() noexcept { reports.push_back("no memory"); }
    static void exception(const char* what) noexcept {
        reports.push_back(std::string("exception: ") + what);
    }
    static void unknown() noexcept { reports.push_back("unknown"); }
    static void unreported() noexcept { reports.push_back("unreported"); }
};

template <auto Body>
constexpr auto guarded = barrier<Body, Recorder>;

enum class Thrown {
    nothing,
    bad_alloc,
    bad_array_new_length,
    runtime_error,
    own_exception,
    integer,
    plain_struct,
};

struct OwnError : std::exception {
    const char* what() const noexcept override { return "own error"; }
};
struct NotAnException {};

void throw_(Thrown what) {
    switch (what) {
        case Thrown::nothing: return;
        case Thrown::bad_alloc: throw std::bad_alloc();
        case Thrown::bad_array_new_length: throw std::bad_array_new_length();
        case Thrown::runtime_error: throw std::runtime_error("pool lost its thread");
        case Thrown::own_exception: throw OwnError();
        case Thrown::integer: throw 42;
        case Thrown::plain_struct: throw NotAnException();
    }
}

int the_object = 7;

// One body per result convention of the slots.
int* object_body(Thrown what) {
    throw_(what);
    return &the_object;
}
int status_body(Thrown what) {
    throw_(what);
    return 0;
}
std::ptrdiff_t size_body(Thrown what) {
    throw_(what);
    return 56;
}
int void_body_calls = 0;
void void_body(Thrown what) {
    throw_(what);
    ++void_body_calls;
}

// --- the signature ------------------------------------------------------------

int two_arguments(const char*, double) { return 0; }

static_assert(std::is_same_v<decltype(guarded<two_arguments>),
                             int (*const)(const char*, double) noexcept>);
static_assert(std::is_same_v<decltype(guarded<void_body>),
                             void (*const)(Thrown) noexcept>);
static_assert(std::is_same_v<decltype(guarded<object_body>),
                             int* (*const)(Thrown) noexcept>);
// A slot table takes the wrapper where it takes the body.
static_assert(std::is_convertible_v<decltype(guarded<status_body>), int (*)(Thrown)>);

class BarrierTest : public ::testing::Test {
protected:
    void SetUp() override {
        reports.clear();
        void_body_calls = 0;
    }
};

// --- ordinary calls -----------------------------------------------------------

TEST_F(BarrierTest, OrdinaryResultsPassThroughWithoutReport) {
    EXPECT_EQ(guarded<object_body>(Thrown::nothing), &the_object);
    EXPECT_EQ(guarded<status_body>(Thrown::nothing), 0);
    EXPECT_EQ(guarded<size_body>(Thrown::nothing), 56);
    guarded<void_body>(Thrown::nothing);
    EXPECT_EQ(void_body_calls, 1);
    EXPECT_TRUE(reports.empty());
}

// A body's own failure value (null, -1) is its result, not a report.
int* null_body(int) { return nullptr; }
int minus_one_body(int) { return -1; }
TEST_F(BarrierTest, FailureValuesOfTheBodyItselfAreNotReports) {
    EXPECT_EQ(guarded<null_body>(0), nullptr);
    EXPECT_EQ(guarded<minus_one_body>(0), -1);
    EXPECT_TRUE(reports.empty());
}

int add_into(int& target, const int& amount, int* also) {
    target += amount;
    *also = target;
    return target;
}
TEST_F(BarrierTest, ArgumentsReachTheBodyAsGiven) {
    int target = 40, copy = 0;
    const int amount = 2;
    EXPECT_EQ(guarded<add_into>(target, amount, &copy), 42);
    EXPECT_EQ(target, 42);  // a reference parameter stays a reference
    EXPECT_EQ(copy, 42);
}

int caught_inside(int) {
    try {
        throw std::runtime_error("handled by the body");
    } catch (const std::exception&) {
        return 3;
    }
}
TEST_F(BarrierTest, AnExceptionTheBodyHandlesIsNoConcernOfTheBarrier) {
    EXPECT_EQ(guarded<caught_inside>(0), 3);
    EXPECT_TRUE(reports.empty());
}

// --- stopped exceptions -------------------------------------------------------

struct StopCase {
    const char* name;
    Thrown thrown;
    const char* report;
};

class StoppedException : public BarrierTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedException, OneReportThenTheConventionsFailureValue) {
    const StopCase& c = GetParam();
    const std::vector<std::string> once = {c.report};

    EXPECT_EQ(guarded<object_body>(c.thrown), nullptr);
    EXPECT_EQ(reports, once);

    reports.clear();
    EXPECT_EQ(guarded<status_body>(c.thrown), -1);
    EXPECT_EQ(reports, once);

    reports.clear();
    EXPECT_EQ(guarded<size_body>(c.thrown), -1);
    EXPECT_EQ(reports, once);

    // No failure value to return: the report is followed by its being unseen.
    reports.clear();
    guarded<void_body>(c.thrown);
    EXPECT_EQ(void_body_calls, 0);
    EXPECT_EQ(reports, (std::vector<std::string>{c.report, "unreported"}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, StoppedException,
    ::testing::Values(StopCase{"bad_alloc", Thrown::bad_alloc, "no memory"},
                      StopCase{"derived_bad_alloc", Thrown::bad_array_new_length, "no memory"},
                      StopCase{"runtime_error", Thrown::runtime_error,
                               "exception: pool lost its thread"},
                      StopCase{"own_std_exception", Thrown::own_exception, "exception: own error"},
                      StopCase{"int", Thrown::integer, "unknown"},
                      StopCase{"not_an_exception", Thrown::plain_struct, "unknown"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An entry reached from inside another (a slot calling a guarded function)
// is stopped by the inner barrier alone: the outer one sees a failure value.
int outer_body(Thrown what) {
    return guarded<object_body>(what) == nullptr ? -1 : 0;
}
TEST_F(BarrierTest, NestedBarriersReportOnce) {
    EXPECT_EQ(guarded<outer_body>(Thrown::runtime_error), -1);
    EXPECT_EQ(reports, (std::vector<std::string>{"exception: pool lost its thread"}));
}

}  // namespace
