// The KVB filter as a host meets it: build/lib/kvb.so opened at run time, its
// entries called with the host's records, the stand-in kernel underneath and
// the files on disk (memory-backed storage in the benchmark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qx/filter.h"
#include "page.h"

namespace bench {

class KvbModule {
public:
    // Opens the module; throws std::runtime_error naming the path and the loader's reason.
    explicit KvbModule(const std::string& path);
    ~KvbModule();
    KvbModule(const KvbModule&) = delete;
    KvbModule& operator=(const KvbModule&) = delete;

    // Saves the page as a KVB file (top row first, white 0 and black 1);
    // returns the file's size.
    uint64_t save(const Page& page, const std::string& file) const;

    // Loads the file into packed rows of the page's layout, each row filled
    // from its run lengths as the host fills its bitmap.
    void load(const std::string& file, const Page& page, std::vector<uint8_t>& bits) const;

    // A page of the given size that exists only row by row: saved from rows
    // made as they are asked for, loaded with a callback that only checks and
    // counts the rows. Neither keeps a bitmap.
    uint64_t saveGenerated(uint32_t width, uint32_t height, const std::string& file) const;
    uint64_t loadCounting(const std::string& file, uint32_t width, uint32_t height) const;

private:
    uint64_t saveWith(FilterBitmap* bitmap, const std::string& file, SaveRowCallback giveRow,
                      void* job, uint8_t* rowBuffer) const;
    void loadWith(const std::string& file, uint32_t width, uint32_t height, LoadRowCallback takeRow,
                  void* job) const;

    void* handle_ = nullptr;
    FltInfoEntry info_ = nullptr;
    FltLoadEntry load_ = nullptr;
    FltSaveEntry save_ = nullptr;
};

// build/lib/kvb.so beside the running program's bin folder.
std::string defaultModulePath();

}  // namespace bench
