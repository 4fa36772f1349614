#include "kernel_log.h"

#include <stdexcept>

#include "kvb.h"

namespace kvbtest {
namespace {

using testkernel::Call;

constexpr size_t kRecord = 0;
constexpr size_t kIoBuffer = 1;
constexpr size_t kOneRunModel = 81;
constexpr size_t kZeroRunModel = 82;
constexpr size_t kFreeOrder[kArraysPerModel] = {2, 1, 0, 3};  // freq, rankToSym, symToRank, cumFreq

size_t arrayIndex(size_t model, size_t array) {
    return 2 + model * kArraysPerModel + array;
}

// Mode models in index order, then the zero-run model, then the one-run model.
std::vector<size_t> modelsInReleaseOrder() {
    std::vector<size_t> order;
    for (size_t m = 0; m < kOneRunModel; ++m) order.push_back(m);
    order.push_back(kZeroRunModel);
    order.push_back(kOneRunModel);
    return order;
}

void appendModelReleases(const Blocks& allocated, size_t model, Blocks& out) {
    for (size_t array : kFreeOrder) out.push_back(allocated.at(arrayIndex(model, array)));
}

}  // namespace

Blocks blocksOf(Call call) {
    Blocks blocks;
    for (const testkernel::Event& e : testkernel::events())
        if (e.call == call) blocks.push_back(e.block);
    return blocks;
}

size_t indexOfFirst(Call call) {
    const auto& log = testkernel::events();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].call == call) return i;
    return log.size();
}

size_t indexOfLast(Call call) {
    const auto& log = testkernel::events();
    for (size_t i = log.size(); i-- > 0;)
        if (log[i].call == call) return i;
    return log.size();
}

Blocks releasesOfFailedCreation(const Blocks& allocated) {
    Blocks out;
    const size_t failed = allocated.size() - 1;
    if (failed == kRecord) return out;
    size_t completeModels = 0;
    if (failed > kIoBuffer) {
        // The model being initialised releases its own arrays, newest first.
        completeModels = (failed - 2) / kArraysPerModel;
        for (size_t a = (failed - 2) % kArraysPerModel; a-- > 0;)
            out.push_back(allocated[arrayIndex(completeModels, a)]);
        out.push_back(allocated[kIoBuffer]);
    }
    for (size_t model : modelsInReleaseOrder())
        if (model < completeModels) appendModelReleases(allocated, model, out);
    out.push_back(allocated[kRecord]);
    return out;
}

Blocks releasesOfDestroy(const Blocks& allocated) {
    Blocks out;
    for (size_t model : modelsInReleaseOrder()) appendModelReleases(allocated, model, out);
    out.push_back(allocated[kIoBuffer]);
    out.push_back(allocated[kRecord]);
    return out;
}

Blocks expectedLoadReleases(const Blocks& allocated, size_t rowsDecoded) {
    if (allocated.empty()) return {};
    const bool failed = allocated.back() == nullptr;
    if (allocated.size() <= kCoderAllocations)
        return failed ? releasesOfFailedCreation(allocated) : Blocks{};
    Blocks out;
    const void* first = allocated[kCoderAllocations];
    const void* second =
        allocated.size() > kCoderAllocations + 1 ? allocated[kCoderAllocations + 1] : nullptr;
    const bool delivered = allocated.size() == kLoadAllocations && !failed;
    if (delivered) {
        out.push_back(allocated[kCoderAllocations + 2]);  // the run-row buffer
        if (rowsDecoded % 2 == 1) std::swap(first, second);
    }
    for (const void* list : {first, second})
        if (list != nullptr) out.push_back(list);
    const Blocks destroyed = releasesOfDestroy(allocated);
    out.insert(out.end(), destroyed.begin(), destroyed.end());
    return out;
}

Blocks expectedSaveReleases(const Blocks& allocated) {
    if (allocated.empty()) return {};
    if (allocated.size() <= kCoderAllocations && allocated.back() == nullptr)
        return releasesOfFailedCreation(allocated);
    Blocks out;
    if (allocated.size() == kSaveAllocations && allocated.back() != nullptr)
        out.push_back(allocated.back());
    const Blocks destroyed = releasesOfDestroy(allocated);
    out.insert(out.end(), destroyed.begin(), destroyed.end());
    return out;
}

Bytes savedFile(const Image& image, SaveShape shape) {
    testkernel::reset();
    SaveHost host(image, "source.kvb", shape);
    if (fltSave(&host.request, nullptr, nullptr, 0) != kvbOk)
        throw std::runtime_error("save failed");
    Bytes bytes = testkernel::fileBytes("source.kvb").value();
    testkernel::reset();
    return bytes;
}

}  // namespace kvbtest
