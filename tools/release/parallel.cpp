// A small pool of std::threads pulling job indices from an atomic counter.
#include "parallel.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "progressline.h"

namespace release {

bool runParallel(const QString& label, int count, const Job& job, QString* error)
{
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::vector<QString> errors(size_t(count > 0 ? count : 0));
    // The flags are char, not bool, because std::vector<bool> packs bits and writes from different
    // threads to neighbouring flags would race.
    std::vector<char> failed(errors.size(), 0);
    auto worker = [&] {
        // The atomic post-increment gives each index to exactly one worker, and a worker stops
        // once the counter passes `count`.
        for (int i = next++; i < count; i = next++) {
            failed[size_t(i)] = !job(i, &errors[size_t(i)]);
            ++done;
        }
    };
    // With 8 cores and 3 jobs this gives 3 threads. With 0 jobs it gives one thread that exits at
    // once, and the wait loop below is skipped.
    const int threads = qBound(1, QThread::idealThreadCount(), qMax(count, 1));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    ProgressLine progress(label);
    while (done.load() < count) {
        progress.show(done.load(), count);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& thread : pool)
        thread.join();
    progress.finish();
    // Scanning in index order reports the failed job with the lowest index, whatever order the
    // jobs finished in.
    for (size_t i = 0; i < failed.size(); ++i) {
        if (failed[i]) {
            *error = errors[i];
            return false;
        }
    }
    return true;
}

} // namespace release
