#include "bank/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#define VELMORAD_HAVE_ATFORK 1
#else
#define VELMORAD_HAVE_ATFORK 0
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace velmorad::bank {

// Workers block the signals sent to the process (not those a fault raises
// on the thread itself).  A signal sent to the process goes to one of its
// threads that does not block it; the interpreter handles it only on its
// main thread, and one that lands on a worker sets the interpreter's flag
// without waking its main thread, so Ctrl-C during a call could wait for
// some later event to be noticed.  Blocked here, such signals go to the
// interpreter's threads.
class SignalsBlocked {
public:
#if VELMORAD_HAVE_ATFORK
    SignalsBlocked() noexcept {
        // Not the signals a fault raises on the thread itself, which a
        // blocked mask would turn into a silent end of the process instead
        // of a report (faulthandler, a sanitizer).
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
        restore_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
    }
    ~SignalsBlocked() {
        if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool restore_ = false;
#endif
};

// One job at a time: its tasks are handed out through `next`.
struct Job {
    TaskRef task;
    std::size_t count;
    std::atomic<std::size_t> next{0};

    void work() {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            task(i);
    }
};

struct WorkerPool::State {
    std::mutex in_use;  // held by the call that uses the pool

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;      // workers wait here for a job
    std::condition_variable finished;  // the caller waits here for its helpers
    Job* job = nullptr;
    std::uint64_t generation = 0;  // counts jobs
    std::size_t seats = 0;         // workers still wanted by the current job
    std::size_t active = 0;        // workers inside the current job
    bool stopping = false;         // workers are asked to end
    std::vector<std::thread> threads;

    // `seen` is the job count when the worker was started: a worker started
    // for a job takes part in it.
    void worker(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || (generation != seen && seats > 0); });
            if (stopping) return;
            seen = generation;
            --seats;
            ++active;
            Job* current = job;
            lock.unlock();
            current->work();
            lock.lock();
            if (--active == 0) finished.notify_one();
        }
    }

    // Ends every worker, after the job under way (if any) is over; the next
    // job starts them again.
    void stop() noexcept {
        std::lock_guard<std::mutex> idle(in_use);
        stop_idle();
    }

    // The same, for a caller that holds in_use (so no job runs).
    void stop_idle() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();  // grow() needs in_use: the vector stays put
        std::lock_guard<std::mutex> lock(mutex);
        threads.clear();
        stopping = false;
    }

    // Starts workers until there are `wanted`, as far as the system allows.
    // Called with in_use and mutex held, before the job is posted.
    void grow(std::size_t wanted) noexcept {
        if (threads.size() >= wanted) return;
        const SignalsBlocked blocked;  // the workers inherit the mask
        while (threads.size() < wanted) {
            try {
                if (threads.capacity() == threads.size()) threads.reserve(wanted);
                threads.emplace_back([this, seen = generation] { worker(seen); });
            } catch (...) {
                return;
            }
        }
    }
};

namespace {

// The pool of this process.  Never destroyed: its workers block for the
// life of the process and end with it.
std::atomic<WorkerPool*> current_pool{nullptr};
std::mutex creation;

#if VELMORAD_HAVE_ATFORK
// Before fork the workers end (after the job under way, if any): a process
// that forks has no threads of ours, so the child has a whole pool (it
// starts its workers on first use, as the parent does again) and the
// interpreter's warning about forking a multi-threaded process does not
// come from us.  The creation lock and the pool's own locks are held across
// fork, so they are consistent on both sides.
void before_fork() {
    creation.lock();
    WorkerPool* pool = current_pool.load(std::memory_order_relaxed);
    if (pool != nullptr) pool->hold_for_fork();
}
void after_fork() {
    WorkerPool* pool = current_pool.load(std::memory_order_relaxed);
    if (pool != nullptr) pool->release_after_fork();
    creation.unlock();
}

// Registered when the library is loaded, before any thread can be making
// the pool: a fork in the middle of its making then waits for it.
[[maybe_unused]] const bool fork_handlers_registered =
    pthread_atfork(before_fork, after_fork, after_fork) == 0;
#endif

}  // namespace

WorkerPool* worker_pool() noexcept {
    WorkerPool* pool = current_pool.load(std::memory_order_acquire);
    if (pool != nullptr) return pool;
    std::lock_guard<std::mutex> lock(creation);
    pool = current_pool.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        // Never freed: it lives as long as the process.  Without memory for
        // it there is no pool yet, and the caller works alone.
        WorkerPool::State* state = new (std::nothrow) WorkerPool::State();
        if (state == nullptr) return nullptr;
        pool = new (std::nothrow) WorkerPool(state);
        if (pool == nullptr) {
            delete state;
            return nullptr;
        }
        current_pool.store(pool, std::memory_order_release);
    }
    return pool;
}

std::size_t hardware_threads() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

void WorkerPool::stop_workers() noexcept { state_->stop(); }

// Both locks stay held across fork, so that no call can start a job, or
// workers, between the end of the workers and the fork: the child gets the
// pool unlocked and empty.  A call that finds the pool held meanwhile runs
// its tasks on its own thread.
void WorkerPool::hold_for_fork() noexcept {
    state_->in_use.lock();
    state_->stop_idle();
    state_->mutex.lock();
}

void WorkerPool::release_after_fork() noexcept {
    state_->mutex.unlock();
    state_->in_use.unlock();
}

std::size_t WorkerPool::workers() const noexcept {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threads.size();
}

void WorkerPool::run_tasks(std::size_t count, std::size_t threads, TaskRef task) noexcept {
    Job job{task, count};
    State& s = *state_;
    const std::size_t helpers = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
    std::unique_lock<std::mutex> pool_lock(s.in_use, std::defer_lock);
    if (helpers == 0 || !pool_lock.try_lock()) {
        job.work();
        return;
    }
    std::size_t seats;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.grow(helpers);
        seats = std::min(helpers, s.threads.size());
        s.job = &job;
        ++s.generation;
        s.seats = seats;
    }
    for (std::size_t i = 0; i < seats; ++i) s.wake.notify_one();
    job.work();
    // Seats not taken by now are withdrawn: every task has been handed out.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.seats = 0;
    s.finished.wait(lock, [&] { return s.active == 0; });
    s.job = nullptr;
}

}  // namespace velmorad::bank
