// SPDX-License-Identifier: Apache-2.0
// A progress line on standard error for long work on one file: rows done and
// the rate, shown only when standard error is a terminal and not --quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvb::tool {

// Set once by main from --quiet.
void setQuiet(bool quiet);
// Whether progress lines are wanted: standard error is a terminal, not --quiet.
bool progressWanted();

class RowProgress {
public:
    // label names the file (and page); total is the number of rows.
    RowProgress(std::string label, uint64_t total);
    ~RowProgress();  // clears the line
    RowProgress(const RowProgress&) = delete;
    RowProgress& operator=(const RowProgress&) = delete;

    // Rows done so far; prints at most a few times a second, from the first
    // second on, so that quick work shows nothing.
    void update(uint64_t rows) {
        if (enabled_ && (rows & 0xFF) == 0) show(rows);
    }

private:
    void show(uint64_t rows);

    bool enabled_;
    std::string label_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_, last_;
    bool shown_ = false;
};

}  // namespace kvb::tool
