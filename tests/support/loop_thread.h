// LoopThread: the serve mode's stand-in for the program's event loop. One
// thread runs the functions handed to it, one at a time, in the order posted,
// as the program's GTK loop runs the pages' calls and the replies and jobs
// that workers post back to it. The program's own OrderedDispatcher runs on
// it, so the pages' calls take the program's schedule: the in-order commands
// on the dispatcher's ordered worker, a page's later calls behind them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace fw {

class LoopThread {
public:
    LoopThread() : thread_([this] { run(); }) {}
    ~LoopThread() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `fn` on the loop's thread later; from any thread.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> l(mu_);
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

    // Runs `fn` on the loop's thread and waits for its result; not from the
    // loop's own thread.
    template <class F>
    auto call(F fn) -> std::invoke_result_t<F> {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return stopped_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopped, with nothing left to run
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            job();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    std::thread thread_;  // last: starts once the rest is there
};

}  // namespace fw
