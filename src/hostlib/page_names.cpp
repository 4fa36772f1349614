// SPDX-License-Identifier: Apache-2.0
// The names of the files that a document's pages go to, one rule for the tool
// and the migration.
#include <kvb/host.h>

namespace kvb::host {

std::string pageFileName(std::string_view stem, std::string_view extension, uint32_t page,
                         uint32_t pages) {
    std::string name(stem);
    if (pages > 1) {
        const std::string number = std::to_string(page);
        const size_t digits = std::to_string(pages).size();
        name += '-';
        if (number.size() < digits) name.append(digits - number.size(), '0');
        name += number;
    }
    name += extension;
    return name;
}

}  // namespace kvb::host
