// A pool of worker threads for the bank's loops.  Pure C++.
//
// Idle workers block on a condition variable: they never spin, so a pool
// costs nothing while the machine runs other work.  The threads start on the
// first call that asks for more than one, one fewer than the threads the
// call wants (the calling thread works too), and more start when a later
// call asks for more.  One call uses the pool at a time; a call that finds it
// in use by another thread runs all its tasks on its own thread.
//
// Fork: the workers end before the process forks (once the job under way,
// if any, is over) and start again on first use, in the parent and in the
// child alike.
#pragma once

#include <cstddef>
#include <utility>

namespace velmorad::bank {

// A borrowed callable `void(std::size_t task)`.
class TaskRef {
public:
    template <class F>
    TaskRef(F& f) noexcept  // NOLINT: implicit on purpose
        : object_(&f), call_([](void* o, std::size_t task) { (*static_cast<F*>(o))(task); }) {}
    void operator()(std::size_t task) const { call_(object_, task); }

private:
    void* object_;
    void (*call_)(void*, std::size_t);
};

class WorkerPool;

// The process's pool, made on first use; null when there is no memory for
// it (the caller then runs its tasks alone).
WorkerPool* worker_pool() noexcept;

// Threads this process may run on: its CPU affinity where the system tells
// it, else the hardware's count.  At least 1.
std::size_t hardware_threads() noexcept;

class WorkerPool {
public:
    // Runs task(0) ... task(count - 1), each once, on the calling thread and
    // up to threads - 1 workers, and returns when all have finished.  Tasks
    // must not throw.  If workers cannot be started, fewer (or none) help.
    template <class F>
    void run(std::size_t count, std::size_t threads, F&& task) noexcept {
        run_tasks(count, threads, TaskRef(task));
    }

    // Workers running now.
    std::size_t workers() const noexcept;

    // Ends the workers once no job runs; the next job starts them again.
    void stop_workers() noexcept;

    // Around fork: ends the workers and holds the pool until after the fork,
    // in the parent and in the child alike.
    void hold_for_fork() noexcept;
    void release_after_fork() noexcept;

    struct State;
    explicit WorkerPool(State* state) noexcept : state_(state) {}

private:
    void run_tasks(std::size_t count, std::size_t threads, TaskRef task) noexcept;
    State* state_;
};

}  // namespace velmorad::bank
