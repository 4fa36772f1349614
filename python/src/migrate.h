// SPDX-License-Identifier: Apache-2.0
// kvb._kvb's functions for kvb.migrate (migrate.cpp).
#pragma once

#include <kvb/host.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kvb::migrate {

// Adds SourcePages, check_tiff, write_tiff and page_file_name to the extension.
void addMigrate(py::module_& m, const kvb::host::Module& (*module)());

}  // namespace kvb::migrate
