// SPDX-License-Identifier: Apache-2.0
// A fixed pool of threads takes the next file from a shared counter; results
// wait in their slot until every earlier file has been reported.
#include "batch.h"

#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

namespace kvb::tool {

namespace {

// Runs the jobs on the calling thread or a pool, turns their exceptions into failed outcomes and
// prints the outcomes under one lock. Each worker passes its outcome to the reporter, which sends
// output text through the shared standard output writer. That writer records its first failure in
// the two variables below. Closing standard output reads them without the lock, so it has to come
// after the last write.
int standardOutputError = 0;  // the first errno of a failed write to standard output
bool standardOutputFailed = false;

// An exception that left a pool thread's function would end the process, so it becomes a failed
// outcome here.
JobOutcome runGuarded(const std::function<JobOutcome(size_t)>& job, size_t index,
                      const std::string& file) {
    try {
        return job(index);
    } catch (const std::bad_alloc&) {
        return {false, "", "kvb: " + file + ": out of memory\n"};
    } catch (const std::exception& error) {
        return {false, "", "kvb: " + withoutResultCodes(error.what()) + "\n"};
    }
}

class Reporter {
public:
    Reporter(const std::vector<std::string>& files, bool progress)
        : files_(files), results_(files.size()), progress_(progress && progressWanted()) {}

    // With three files, if index 2 finishes first it is only stored; index 0 then prints alone,
    // and index 1 prints itself and 2.
    void deliver(size_t index, JobOutcome outcome) {
        const std::lock_guard lock(mutex_);
        results_[index] = std::move(outcome);
        ++done_;
        // The progress line has no newline, so it must be erased before other text is printed.
        clearProgress();
        for (; next_ < results_.size() && results_[next_]; ++next_) {
            const JobOutcome& result = *results_[next_];
            if (!result.out.empty()) putStandardOutput(result.out);
            std::fputs(result.err.c_str(), stderr);
            if (!result.ok) ++failed_;
        }
        if (progress_ && done_ < files_.size()) {
            std::fprintf(stderr, "[%zu/%zu] %s", done_, files_.size(), files_[index].c_str());
            std::fflush(stderr);
        }
    }

    // Takes no lock: runBatch calls it once the workers have ended.
    size_t failed() const { return failed_; }

private:
    void clearProgress() const {
        if (progress_) std::fputs("\r\033[K", stderr);
    }

    const std::vector<std::string>& files_;
    std::vector<std::optional<JobOutcome>> results_;
    bool progress_;
    std::mutex mutex_;
    size_t next_ = 0;
    size_t done_ = 0;
    size_t failed_ = 0;
};

}  // namespace

unsigned defaultThreads() {
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string withoutResultCodes(std::string message) {
    static const std::regex code(" ?\\(-[0-9]+\\)");
    return std::regex_replace(message, code, "");
}

bool putStandardOutput(const std::string& text) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // Cleared so that a stale errno is not recorded as the reason.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return true;
    if (!standardOutputFailed) {
        standardOutputFailed = true;
        standardOutputError = errno;
    }
    return false;
}

int finishStandardOutput() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int error = errno;
    // A stream's error flag without a failure of ours: a writer to standard
    // output met it and has reported it already.
    const bool reported = std::ferror(stdout) && !failed && !standardOutputFailed;
    errno = 0;
    // Closing can fail even after a good flush; an earlier flush error keeps precedence.
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    // The first recorded write failure replaces a later flush or close error, being nearer the
    // cause.
    if (standardOutputFailed) {
        failed = true;
        error = standardOutputError;
    }
    if (!failed) return reported ? 1 : 0;
    std::fprintf(stderr, "kvb: standard output: cannot write%s%s\n", error ? ": " : "",
                 error ? std::error_code(error, std::generic_category()).message().c_str() : "");
    return 1;
}

size_t runBatch(const std::vector<std::string>& files, const BatchOptions& options,
                const std::function<JobOutcome(size_t)>& job) {
    Reporter reporter(files, options.progress);
    std::atomic<size_t> nextFile{0};
    auto worker = [&] {
        for (size_t i; (i = nextFile++) < files.size();)
            reporter.deliver(i, runGuarded(job, i, files[i]));
    };
    // 8 threads for 3 files become 3, and 0 becomes 1. The inner max keeps the upper bound at 1
    // for an empty list, as clamp needs.
    const size_t threads =
        std::clamp<size_t>(options.threads, 1, std::max<size_t>(1, files.size()));
    if (threads == 1) {
        worker();
    } else {
        std::vector<std::jthread> pool;
        // The jthreads join when pool leaves this block, before the failures are counted.
        for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    }
    return reporter.failed();
}

}  // namespace kvb::tool
