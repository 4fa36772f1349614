// SPDX-License-Identifier: Apache-2.0
#include "kvb_plugin.h"

#include "../common/loader.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kvb;
namespace fs = std::filesystem;

// Reads and writes KVB images for Qt by passing a file path and a row callback to the filter
// module. On reading, the device becomes a path, the header is described and checked against the
// limits, and the module then pushes packed rows into a mono QImage. On writing, the module pulls
// thresholded rows from the QImage into a memory file, which is copied to the device once encoding
// has succeeded. The handler's read, write and size queries run inside guarded(), so exceptions
// end there as a log line and a plain failure result.
Q_LOGGING_CATEGORY(kvbLog, "kvb.imageformat")

constexpr double metresPerInch = 0.0254;
// Balances the cost of a conversion call per row against holding a second full-size copy of the
// image.
constexpr int bandRows = 64;  // rows converted at a time when writing other formats

// Not derived from std::exception, so guarded() needs a catch clause of its own for it.
struct Failure {
    std::string message;
};

// The device as the module can open it: the file itself when the device is a
// local file read from its start, else its bytes from here on in a memory file.
struct Source {
    // Set only when the device had to be copied. It owns the memory file that path names, so the
    // Source must live as long as path is in use.
    std::optional<host::MemoryFile> copy;
    fs::path path;
};

Source sourceOf(QIODevice* device) {
    Source source;
    // The module opens a path from its first byte, so a file already read part of the way must be
    // copied from its current position instead.
    if (auto* file = qobject_cast<QFile*>(device); file && file->pos() == 0) {
        const QFileInfo info(file->fileName());
        // Names starting with ':' are Qt resources, which exist only inside Qt and have no path
        // the module could open.
        if (info.isFile() && !file->fileName().startsWith(QLatin1Char(':'))) {
            source.path = fs::path(info.absoluteFilePath().toStdString());
            return source;
        }
    }
    source.copy.emplace();
    // An empty chunk ends the copy, whether it comes from the end of the data or from a read
    // error; a file cut short that way is left for the module to judge.
    for (QByteArray chunk; !(chunk = device->read(65536)).isEmpty();)
        source.copy->append({reinterpret_cast<const uint8_t*>(chunk.constData()),
                             static_cast<size_t>(chunk.size())});
    source.path = source.copy->path();
    return source;
}

// The header, from the device's next bytes without consuming them.
std::optional<host::FileDescription> peekDescription(QIODevice* device) {
    // Peeking keeps the position where it was, so a size query before read() still leaves
    // sourceOf() a file at position 0 to open directly.
    const QByteArray head = device->peek(host::describeBytes);
    host::MemoryFile file{
        {reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size())}};
    return loaders::module().describe(file.path());
}

QRgb rgbOf(const host::Colour& c) {
    return qRgb(c.red, c.green, c.blue);
}

// Copies each packed row into the mono image's scan line.
class ImageSink : public host::RowSink {
public:
    explicit ImageSink(QImage& image) : image_(image) {}
    void row(uint32_t y, std::span<const uint8_t> packed) override {
        // Copies packed.size() bytes, not bytesPerLine(): QImage pads scan lines to 32 bits, so a
        // row 20 pixels wide has 3 packed bytes in a 4-byte line.
        std::memcpy(image_.scanLine(static_cast<int>(y)), packed.data(), packed.size());
    }

private:
    QImage& image_;
};

void readImage(QIODevice* device, QImage* image) {
    Source source = sourceOf(device);
    const host::Module& module = loaders::module();
    const std::optional<host::FileDescription> description = module.describe(source.path);
    if (!description) throw Failure{"not a KVB file"};
    const host::ImageHeader& header = description->image;
    try {
        host::checkPixelLimit(source.path.string(), header.width, header.height,
                              host::defaultMaxPixels);
    } catch (const host::SizeLimitError& e) {
        throw Failure{loaders::reasonOf(e, source.path.string())};
    }
    // QSize and scanLine() take int, so larger values must be refused before the casts below.
    if (header.width > INT_MAX || header.height > INT_MAX)
        throw Failure{"the image is larger than a QImage holds"};
    const QSize size(static_cast<int>(header.width), static_cast<int>(header.height));
    // Decoding goes into a local image, so a failure at any row leaves the caller's image as it
    // was.
    QImage result;
    // Qt's own allocation limit (QImageReader::setAllocationLimit) says why.
    if (!QImageIOHandler::allocateImage(size, QImage::Format_Mono, &result))
        throw Failure{"no QImage of " + std::to_string(header.width) + " x " +
                      std::to_string(header.height) + " pixels could be allocated"};
    result.setColorTable({rgbOf(header.palette[0]), rgbOf(header.palette[1])});
    // A resolution of 0 leaves the image's default in place. Otherwise 300 dots per inch becomes
    // 300 / 0.0254 = 11811 dots per metre.
    if (header.xResolution)
        result.setDotsPerMeterX(std::lround(header.xResolution / metresPerInch));
    if (header.yResolution)
        result.setDotsPerMeterY(std::lround(header.yResolution / metresPerInch));
    ImageSink sink{result};
    try {
        module.load(source.path, sink);
    } catch (const host::LoadError& e) {
        throw Failure{host::loadFailureText(e, header.height)};
    }
    *image = std::move(result);
}

// Hands the module the image's rows, thresholded: mono rows through their
// two colours, other formats a band at a time as 8-bit RGBA.
class ImageSource : public host::RowSource {
public:
    // Keeps a reference to the image, which must outlive this source. Both colours of a mono image
    // are judged here once, so that its rows need only bit operations later.
    ImageSource(const QImage& image, int threshold)
        : image_(image), threshold_(threshold), rgba_(4 * static_cast<size_t>(image.width())) {
        const bool mono = image.format() == QImage::Format_Mono;
        if (mono && image.colorCount() == 2) {
            for (int i = 0; i < 2; ++i) {
                const QRgb c = image.color(i);
                dark_[i] = images::isDark(
                    host::Colour{static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                                 static_cast<uint8_t>(qRed(c))},
                    static_cast<uint32_t>(qAlpha(c)), threshold);
            }
            mono_ = true;
        }
    }

    void fillRow(uint32_t y, std::span<uint8_t> packed) override {
        const int row = static_cast<int>(y);
        if (mono_) {
            fillMonoRow(image_.constScanLine(row), packed);
            return;
        }
        // Loads a new band when the row lies outside the current one. An image of 150 rows asked
        // for in order is converted as rows 0-63, 64-127 and 128-149, the last band having only 22
        // rows.
        if (band_.isNull() || row < bandStart_ || row >= bandStart_ + band_.height()) {
            bandStart_ = row;
            // ARGB32 holds colours not multiplied by alpha, the form in which the four channels
            // are handed on for thresholding.
            band_ = image_.copy(0, row, image_.width(), std::min(bandRows, image_.height() - row))
                        .convertToFormat(QImage::Format_ARGB32);
        }
        const auto* pixels = reinterpret_cast<const QRgb*>(band_.constScanLine(row - bandStart_));
        uint8_t* out = rgba_.data();
        for (int x = 0; x < image_.width(); ++x) {
            *out++ = static_cast<uint8_t>(qRed(pixels[x]));
            *out++ = static_cast<uint8_t>(qGreen(pixels[x]));
            *out++ = static_cast<uint8_t>(qBlue(pixels[x]));
            *out++ = static_cast<uint8_t>(qAlpha(pixels[x]));
        }
        loaders::packThresholded(rgba_.data(), 4, static_cast<uint32_t>(image_.width()), packed,
                                 threshold_);
    }

private:
    // In the packed row a 1 bit means dark. If only colour 1 is dark the bits already fit, if only
    // colour 0 is dark they are inverted, and if both fall on the same side the whole row is
    // filled with one value.
    void fillMonoRow(const uchar* bits, std::span<uint8_t> packed) const {
        if (dark_[0] == dark_[1]) {
            std::memset(packed.data(), dark_[1] ? 0xFF : 0x00, packed.size());
        } else {
            std::memcpy(packed.data(), bits, packed.size());
            if (dark_[0])
                for (uint8_t& byte : packed) byte = static_cast<uint8_t>(~byte);
        }
        // Filling, copying or inverting can leave ones past the last pixel. For a width of 20,
        // rest is 4 and 0xFF00 >> 4 is 0x0FF0, whose low byte 0xF0 keeps the four real pixels of
        // the last byte.
        if (const int rest = image_.width() % 8; rest != 0)  // padding bits 0
            packed.back() &= static_cast<uint8_t>(0xFF00 >> rest);
    }

    const QImage& image_;
    int threshold_;
    bool mono_ = false;
    bool dark_[2] = {false, true};
    QImage band_;
    int bandStart_ = 0;
    std::vector<uint8_t> rgba_;
};

// Rounding brings back what readImage() stored: 11811 * 0.0254 = 299.9994 gives 300. Zero or
// negative input gives 0, which readImage() takes as no resolution.
uint32_t dotsPerInch(int dotsPerMetre) {
    return dotsPerMetre > 0 ? static_cast<uint32_t>(std::lround(dotsPerMetre * metresPerInch)) : 0;
}

void writeImage(QIODevice* device, const QImage& image) {
    if (image.isNull()) throw Failure{"the image is empty"};
    host::ImageHeader header;
    header.width = static_cast<uint32_t>(image.width());
    header.height = static_cast<uint32_t>(image.height());
    header.xResolution = dotsPerInch(image.dotsPerMeterX());
    header.yResolution = dotsPerInch(image.dotsPerMeterY());
    // Encoding into memory first means that a failure in the module happens before a byte reaches
    // the device.
    host::MemoryFile file;
    ImageSource source{image, images::middleGrey};
    loaders::module().save(file.path(), header, source);
    if (!loaders::copyOut(file, [&](const uint8_t* bytes, size_t n) {
            // A short write counts as a failure too, not only the -1 that QIODevice returns on
            // error.
            return device->write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(n)) ==
                   static_cast<qint64>(n);
        }))
        throw Failure{"cannot write: " + device->errorString().toStdString()};
}

// Runs body; a failure goes to Qt's warning log and gives false.
template <typename Body>
bool guarded(const char* what, Body&& body) {
    try {
        body();
        return true;
    } catch (const Failure& failure) {
        qCWarning(kvbLog, "KVB %s: %s", what, failure.message.c_str());
    } catch (const host::Error& e) {
        // The host library names the file first; from memory that is only a path.
        qCWarning(kvbLog, "KVB %s: %s", what, e.what());
    } catch (const std::exception& e) {
        qCWarning(kvbLog, "KVB %s: %s", what, e.what());
    } catch (...) {
        qCWarning(kvbLog, "KVB %s: an unexpected failure", what);
    }
    return false;
}

}  // namespace

bool KvbHandler::canRead(QIODevice* device) {
    if (!device) return false;
    const QByteArray head = device->peek(kvbMagicSize);
    // Fewer bytes than the magic means no match, and the check also keeps the comparisons below
    // inside the array.
    if (head.size() != kvbMagicSize) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(head.constData());
    return std::equal(bytes, bytes + kvbMagicSize, kvbShortMagic) ||
           std::equal(bytes, bytes + kvbMagicSize, kvbLongMagic);
}

bool KvbHandler::canRead() const {
    if (!canRead(device())) return false;
    // setFormat() is const in QImageIOHandler, so this const method can record the format it
    // recognised.
    setFormat("kvb");
    return true;
}

bool KvbHandler::read(QImage* image) {
    return guarded("read", [&] { readImage(device(), image); });
}

bool KvbHandler::write(const QImage& image) {
    return guarded("write", [&] { writeImage(device(), image); });
}

bool KvbHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ImageFormat;
}

QVariant KvbHandler::option(ImageOption option) const {
    // Answered without looking at the device, since readImage() produces no other format.
    if (option == ImageFormat) return QImage::Format_Mono;
    if (option != Size || !device()) return {};
    QVariant size;
    // The QVariant stays invalid, meaning size unknown, when the header is not KVB, a dimension
    // exceeds int or describing it throws; only the last of these is logged.
    guarded("size", [&] {
        const std::optional<host::FileDescription> d = peekDescription(device());
        if (d && d->image.width <= INT_MAX && d->image.height <= INT_MAX)
            size = QSize(static_cast<int>(d->image.width), static_cast<int>(d->image.height));
    });
    return size;
}

QImageIOPlugin::Capabilities KvbPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
    // A request by name is answered without a device. Another name gets nothing, and an empty one
    // makes the content decide, which can only ever establish reading.
    if (format == "kvb") return CanRead | CanWrite;
    if (!format.isEmpty() || !device || !device->isOpen()) return {};
    Capabilities capabilities;
    if (device->isReadable() && KvbHandler::canRead(device)) capabilities |= CanRead;
    return capabilities;
}

QImageIOHandler* KvbPlugin::create(QIODevice* device, const QByteArray& format) const {
    // The caller takes ownership of the handler, while the device stays the caller's own.
    auto* handler = new KvbHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("kvb") : format);
    return handler;
}
