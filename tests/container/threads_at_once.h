// Runs one piece of work on several threads released at the same moment, for the tests of the
// library's constant tables: threads that look into them at once must all see them whole.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

// What `work` returned on each of `thread_count` threads, in thread order.
template <typename Work> auto results_of_threads_at_once(int thread_count, Work work)
{
    std::atomic<int> waiting{thread_count};
    std::vector<decltype(work())> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            results[t] = work();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return results;
}
