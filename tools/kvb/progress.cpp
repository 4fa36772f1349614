// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

namespace kvb::tool {

namespace {

// Draws one status line on standard error and redraws it in place. RowProgress asks
// progressWanted() once, in its constructor, so setQuiet() has to come earlier; update() then lets
// every 256th row through to show(), which limits the output by time.
std::atomic<bool> quietFlag{false};

constexpr auto firstShown = std::chrono::seconds(1);
constexpr auto interval = std::chrono::milliseconds(250);

}  // namespace

void setQuiet(bool quiet) {
    quietFlag = quiet;
}

bool progressWanted() {
    return !quietFlag && ::isatty(STDERR_FILENO);
}

RowProgress::RowProgress(std::string label, uint64_t total)
    : enabled_(progressWanted()),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

RowProgress::~RowProgress() {
    // Returns to the first column and erases to the end of the line, only if something was drawn.
    if (shown_) std::fputs("\r\033[K", stderr);
}

void RowProgress::show(uint64_t rows) {
    const auto now = std::chrono::steady_clock::now();
    // Past this test at least one second has elapsed, so the rate below never divides by zero.
    if (now - start_ < firstShown || now - last_ < interval) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(rows) / static_cast<double>(total_) : 100.0;
    std::fprintf(stderr, "\r\033[K%s: row %llu of %llu (%.0f %%), %.0f rows/s", label_.c_str(),
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(total_),
                 percent, static_cast<double>(rows) / seconds);
    std::fflush(stderr);
}

}  // namespace kvb::tool
