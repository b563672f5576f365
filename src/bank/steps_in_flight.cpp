#include "bank/steps_in_flight.hpp"

#include <condition_variable>
#include <mutex>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VELMORAD_HAVE_ATFORK 1
#else
#define VELMORAD_HAVE_ATFORK 0
#endif

namespace velmorad::bank {

namespace {

// Never destroyed: calls on threads that outlive static destruction may
// still reach them.
struct Record {
    std::mutex mutex;  // guards claims
    Stepping* claims = nullptr;  // a list through Stepping::next

    std::mutex loops_mutex;  // guards loops and forking
    std::condition_variable loops_done;
    std::condition_variable fork_done;
    std::size_t loops = 0;  // calls inside their unlocked loops
    bool forking = false;
};

// Built in static storage, so that making it cannot fail.
Record& record() noexcept {
    alignas(Record) static unsigned char storage[sizeof(Record)];
    static Record* const r = new (storage) Record();
    return *r;
}

#if VELMORAD_HAVE_ATFORK
// Before fork: no new loops start, the ones under way end, and the claims
// are held still.  Both mutexes stay locked across the fork.
void before_fork() {
    Record& r = record();
    std::unique_lock<std::mutex> lock(r.loops_mutex);
    r.forking = true;
    r.loops_done.wait(lock, [&] { return r.loops == 0; });
    lock.release();
    r.mutex.lock();
}

void after_fork_in_parent() {
    Record& r = record();
    r.mutex.unlock();
    r.forking = false;
    r.loops_mutex.unlock();
    r.fork_done.notify_all();
}

// The child has only the forking thread: no call of the parent's goes on
// in it, so their banks are free.
void after_fork_in_child() {
    Record& r = record();
    for (Stepping* c = r.claims; c != nullptr; c = c->next) *c->busy = false;
    r.claims = nullptr;
    r.mutex.unlock();
    r.forking = false;
    r.loops_mutex.unlock();
}

[[maybe_unused]] const bool fork_handlers_registered = [] {
    record();
    return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}();
#endif

}  // namespace

void begin_stepping(Stepping* claim) noexcept {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    claim->next = r.claims;
    r.claims = claim;
    *claim->busy = true;
}

void end_stepping(Stepping* claim) noexcept {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Stepping** link = &r.claims; *link != nullptr; link = &(*link)->next)
        if (*link == claim) {
            *link = claim->next;
            break;
        }
    *claim->busy = false;
}

namespace {

bool writes(const Stepping& c, Extent e) noexcept {
    return overlap(e, c.states) || overlap(e, c.time_constants) || overlap(e, c.volumes) || overlap(e, c.out) ||
           overlap(e, c.last_inlets);
}

bool reads(const Stepping& c, Extent e) noexcept { return overlap(e, c.inlet) || overlap(e, c.dt); }

}  // namespace

bool is_being_written(Extent e) noexcept {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Stepping* c = r.claims; c != nullptr; c = c->next)
        if (writes(*c, e)) return true;
    return false;
}

bool is_in_use(Extent e) noexcept {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Stepping* c = r.claims; c != nullptr; c = c->next)
        if (writes(*c, e) || reads(*c, e)) return true;
    return false;
}

void enter_unlocked_loops() noexcept {
    Record& r = record();
    std::unique_lock<std::mutex> lock(r.loops_mutex);
    r.fork_done.wait(lock, [&] { return !r.forking; });
    ++r.loops;
}

void leave_unlocked_loops() noexcept {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.loops_mutex);
    if (--r.loops == 0) r.loops_done.notify_all();
}

}  // namespace velmorad::bank
