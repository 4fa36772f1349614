// SPDX-License-Identifier: Apache-2.0
// Runs one job per file on a few threads and reports in the order of the files:
// each job's standard output and error text, a progress line on standard error
// when it is a terminal, and the number of files that failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kvb::tool {

struct JobOutcome {
    bool ok = true;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

struct BatchOptions {
    unsigned threads = 1;
    bool progress = false;  // shown only when standard error is a terminal, and not --quiet
};

// job(i) works on files[i]; an exception it throws fails that file, with its
// message on standard error. Returns the number of failed files.
size_t runBatch(const std::vector<std::string>& files, const BatchOptions& options,
                const std::function<JobOutcome(size_t)>& job);

unsigned defaultThreads();

// A message of the host library without the module's bare result codes
// ("failed read (-7)" becomes "failed read"): the words say it.
std::string withoutResultCodes(std::string message);

// Writes text to standard output and flushes it. The first failure is kept
// for finishStandardOutput(); returns whether the text went out.
bool putStandardOutput(const std::string& text);
// Flushes and closes standard output; returns 0, or 1 after printing why
// standard output failed at any time during the run.
int finishStandardOutput();

}  // namespace kvb::tool
