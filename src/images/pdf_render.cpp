// SPDX-License-Identifier: Apache-2.0
// Rendering through poppler's C++ interface, into grey levels, one page at a
// time; poppler's messages are kept for the error, not printed.
#include <kvb/pdf_render.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <mutex>

namespace kvb::images {

namespace {

using host::Error;

// A PDF point is 1/72 inch, so pixels = points * dpi / 72: a page 612 points wide at 300 dpi is
// 2550 pixels wide.
constexpr double pointsPerInch = 72;

// poppler's error function is one for the process: messages are dropped
// (the failure that follows them is what the user is told).
void quietPoppler() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Keeps the whole rendered page in memory and turns it into packed bits one row at a time, as the
// rows are asked for.
class RenderedPageReader final : public ImageReader {
public:
    RenderedPageReader(poppler::image image, uint32_t dpi, int threshold)
        : image_(std::move(image)), threshold_(threshold) {
        // The size comes from the bitmap that poppler returned, not from the size worked out
        // before rendering, so that readRow() stays within the real rows.
        header_.width = static_cast<uint32_t>(image_.width());
        header_.height = static_cast<uint32_t>(image_.height());
        header_.xResolution = dpi;
        header_.yResolution = dpi;
    }

    void readRow(std::span<uint8_t> packed) override {
        // Rows start bytes_per_row() apart, which can be more than the width when poppler pads
        // them.
        const auto* grey = reinterpret_cast<const uint8_t*>(image_.const_data()) +
                           static_cast<size_t>(row_) * static_cast<size_t>(image_.bytes_per_row());
        std::fill(packed.begin(), packed.end(), 0);
        for (uint32_t x = 0; x < header_.width; ++x) {
            // Only levels strictly below the threshold turn black: with 128, a level of 127 sets
            // the bit and 128 does not. Pixel 10 goes to byte 1 under the mask 0x20.
            if (grey[x] < threshold_) packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        ++row_;
    }

private:
    poppler::image image_;
    int threshold_;
    uint32_t row_ = 0;
};

}  // namespace

// Pages count from 1 here and from 0 in poppler, hence the n - 1 below. The reader returned holds
// just the bitmap, so the document and the page can go when this returns.
std::unique_ptr<ImageReader> renderPdfPage(const std::string& path, uint32_t n,
                                           const std::string& label, uint32_t dpi, int threshold,
                                           uint64_t maxPixels) {
    quietPoppler();
    // poppler keeps state of its own for the process: one page at a time.
    static std::mutex renderLock;
    // Taken before the document is made, so the document and the page are destroyed while the lock
    // is still held.
    const std::lock_guard lock(renderLock);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document || document->is_locked())
        throw Error(label + ": poppler cannot open the file to render the page");
    std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(n - 1)));
    if (!page) throw Error(label + ": poppler cannot read the page to render it");
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    // Part of a pixel counts as a whole one: 595.28 points at 300 dpi come to 2480.33 and are
    // taken as 2481.
    double width = std::ceil(box.width() * dpi / pointsPerInch);
    double height = std::ceil(box.height() * dpi / pointsPerInch);
    // The box is that of the unturned page; a quarter turn either way swaps its sides, while an
    // upside-down page keeps them.
    const poppler::page::orientation_enum turn = page->orientation();
    if (turn == poppler::page::landscape || turn == poppler::page::seascape)
        std::swap(width, height);
    // Written as a negation so that a NaN fails too; the upper bound keeps the casts to uint64_t
    // below in range.
    if (!(width >= 1 && height >= 1) || width > 1e15 || height > 1e15)
        throw Error(label + ": the page has no size to render");
    // Both limits are checked before rendering, so a page that is too large is refused before
    // poppler allocates its bitmap.
    checkWidth(label, static_cast<uint64_t>(width));
    checkPixels(label, static_cast<uint64_t>(width), static_cast<uint64_t>(height), maxPixels);
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    // readRow() takes one byte as one pixel, so any other format must stop here.
    if (!image.is_valid() || image.format() != poppler::image::format_gray8)
        throw Error(label + ": poppler could not render the page at " + std::to_string(dpi) +
                    " dpi");
    return std::make_unique<RenderedPageReader>(std::move(image), dpi, threshold);
}

}  // namespace kvb::images
