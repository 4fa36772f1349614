// SPDX-License-Identifier: Apache-2.0
// What a header can record and what a pixel limit may be: the rules that every
// front end (tool, Python, migration) applies to the values a user gives.
#include <kvb/host.h>

#include <limits>

namespace kvb::host {

std::optional<std::string> resolutionProblem(int64_t value, uint64_t width, uint64_t height) {
    // Negatives must go first: the cast below would turn -1 into a huge unsigned number, and the
    // user would read that it is too large.
    if (value < 0) {
        return std::string(
            "is negative: a resolution is a whole number of dots per inch, 0 when not known");
    }
    const uint32_t most = maxResolution(width, height);
    if (static_cast<uint64_t>(value) <= most) return std::nullopt;
    // The short form's limit depends on the image size, so this message names the size too.
    if (hasShortHeader(width, height)) {
        return "is more than a KVB file holds: resolutions up to " + std::to_string(most) +
               " dpi, for an image of up to " + std::to_string(maxShortSize) + " pixels each way";
    }
    return "is more than a KVB file holds: resolutions up to " + std::to_string(most) + " dpi";
}

std::optional<std::string> rowOrderProblem(int64_t value) {
    if (value == kvbRowOrderTopFirst || value == kvbRowOrderOther) return std::nullopt;
    return "is not a row-order code: " + std::to_string(kvbRowOrderTopFirst) +
           " (top row first) or " + std::to_string(kvbRowOrderOther) + " (any other order)";
}

void checkResolutions(const std::string& file, const ImageHeader& header) {
    const struct {
        uint32_t value;
        const char* axis;
    } axes[] = {{header.xResolution, "horizontal"}, {header.yResolution, "vertical"}};
    // The horizontal value is tested first, so when both are too large only that one is reported.
    for (const auto& a : axes) {
        if (auto problem = resolutionProblem(a.value, header.width, header.height)) {
            throw Error(file + ": the " + a.axis + " resolution of " + std::to_string(a.value) +
                        " dpi " + *problem);
        }
    }
}

uint64_t parseMaxPixels(std::string_view text) {
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    const auto refuse = [&] {
        return Error("must be a whole number from 0 (no limit) to " + std::to_string(most) +
                     ", not '" + std::string(text) + "'");
    };
    // Without this test the loop would not run and empty text would return 0, which lifts the
    // limit.
    if (text.empty()) throw refuse();
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw refuse();
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since an unsigned overflow would wrap silently to a small
        // limit. With value 1844674407370955161, a next digit of 5 gives exactly 2^64 - 1 and
        // passes; a 6 lowers the quotient to 1844674407370955160 and is refused.
        if (value > (most - digit) / 10) throw refuse();
        value = value * 10 + digit;
    }
    return value;
}

// Charges 16 bytes for each of width + 2 slots in a row, plus 64 for the whole stream: 100 x 10
// gives 102 * 16 * 10 + 64 = 16384.
uint64_t mostStreamBytes(uint64_t width, uint64_t height) {
    constexpr uint64_t bytesPerModeSlot = 16;
    constexpr uint64_t finish = 64;
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    // Keeps both width + 2 and the product with 16 from wrapping.
    if (width > most / bytesPerModeSlot - 2) return most;
    const uint64_t rowSlots = width + 2;
    const uint64_t row = rowSlots * bytesPerModeSlot;
    // A height of 0 skips the division and yields just the 64 closing bytes.
    if (height != 0 && row > (most - finish) / height) return most;
    return row * height + finish;
}

std::string trailingBytesDetail(uint64_t trailingBytes, uint64_t streamEnd) {
    return std::to_string(trailingBytes) + " trailing byte" + (trailingBytes == 1 ? "" : "s") +
           " after the end of the stream at byte " + std::to_string(streamEnd);
}

}  // namespace kvb::host
