// SPDX-License-Identifier: Apache-2.0
// The words of a failed load, shared by every front end that shows them.
#include <kvb/host.h>

#include <string>

namespace kvb::host {

std::string loadFailureText(const LoadError& failure, uint32_t height) {
    const std::string row =
        "row " + std::to_string(failure.rowsDelivered()) + " of " + std::to_string(height);
    switch (failure.result()) {
        case resultFailedRead:
            return "cannot decode " + row + ": the file ends early or its stream is damaged";
        case resultNoMemory: return "out of memory at " + row;
        case resultHostStopped: return failure.reason();
        default:
            return "the module gave up at " + row + " (its result " +
                   std::to_string(failure.result()) + ")";
    }
}

}  // namespace kvb::host
