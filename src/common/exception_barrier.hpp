// The C++ half of the entry guard: a function wrapped so that no exception
// leaves it, each one handed to a reporting policy instead.
//
// `barrier<f, Report>` is `f` with the same parameters and result, declared
// noexcept.  What f throws is classified inside the handler and reported
// through one of
//   Report::no_memory()           std::bad_alloc and what derives from it,
//   Report::exception(what)       any other std::exception, with its what(),
//   Report::unknown()             anything else that was thrown,
// after which the wrapper returns the failure value of f's convention: null
// for a pointer, -1 for an integer.  A void f has no failure value, so
// Report::unreported() follows the report to say that no caller will see it.
//
// Nothing here knows of the interpreter: entry_guard.hpp supplies the policy
// that turns the report into a Python exception, and the unit tests supply
// one that records it.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace velmorad {

namespace detail {

// Classifies the exception being handled.  Called only inside a catch block.
template <class Report>
void report_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        Report::no_memory();
    } catch (const std::exception& e) {
        Report::exception(e.what());
    } catch (...) {
        Report::unknown();
    }
}

template <auto Body, class Report>
struct Barrier;

template <class R, class... A, R (*Body)(A...), class Report>
struct Barrier<Body, Report> {
    static_assert(std::is_void_v<R> || std::is_pointer_v<R> || std::is_integral_v<R>,
                  "a guarded function returns nothing, a pointer or an integer status");

    static R call(A... args) noexcept {
        try {
            return Body(std::forward<A>(args)...);
        } catch (...) {
            report_current_exception<Report>();
            if constexpr (std::is_void_v<R>) {
                Report::unreported();
            } else if constexpr (std::is_pointer_v<R>) {
                return nullptr;
            } else {
                return static_cast<R>(-1);
            }
        }
    }
};

}  // namespace detail

template <auto Body, class Report>
inline constexpr auto barrier = &detail::Barrier<Body, Report>::call;

}  // namespace velmorad
