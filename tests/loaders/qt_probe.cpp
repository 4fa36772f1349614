// SPDX-License-Identifier: Apache-2.0
// A small Qt program for the Qt plug-in's test: reads and writes images with
// QImageReader and QImageWriter, as any Qt application does.
//
//   qt_probe formats                 the formats that QImageReader reads
//   qt_probe info FILE               format and size, before any pixel
//   qt_probe read FILE OUT.pbm       format, size, dots per metre; the pixels as PBM
//   qt_probe colours FILE            the colour table of the image read
//   qt_probe read-bytes FILE OUT.pbm the same from a QBuffer, the format by content
//   qt_probe write IN OUT XDPI YDPI  reads IN with Qt, writes OUT as kvb
//   qt_probe grey OUT.png OUT.kvb    a grey ramp with alpha, as PNG and as kvb
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    return 1;
}

// Black where the pixel's grey is below the middle.
bool writePbm(const QImage& image, const QString& path) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(QStringLiteral("P4\n%1 %2\n").arg(image.width()).arg(image.height()).toLatin1());
    QByteArray row((image.width() + 7) / 8, '\0');
    const bool mono = image.format() == QImage::Format_Mono;
    const bool zeroIsBlack = mono && qGray(image.color(0)) < 128;
    for (int y = 0; y < image.height(); ++y) {
        if (mono) {
            std::memcpy(row.data(), image.constScanLine(y), row.size());
            if (zeroIsBlack)
                for (char& c : row) c = static_cast<char>(~c);
            if (image.width() % 8)
                row[row.size() - 1] =
                    static_cast<char>(row[row.size() - 1] & (0xFF00 >> (image.width() % 8)));
        } else {
            row.fill('\0');
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 128)
                    row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.write(row);
    }
    return true;
}

int read(QImageReader& reader, const QString& out) {
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull()) return fail(reader.errorString());
    std::printf("%s %d %d %d %d %d\n", format.constData(), image.width(), image.height(),
                image.dotsPerMeterX(), image.dotsPerMeterY(), static_cast<int>(image.format()));
    return writePbm(image, out) ? 0 : fail("cannot write " + out);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == "formats") {
        std::printf("%s\n", QImageReader::supportedImageFormats().join(' ').constData());
        std::printf("%s\n", QImageWriter::supportedImageFormats().join(' ').constData());
        std::printf("%s\n", QImageReader::supportedMimeTypes().join(' ').constData());
        return 0;
    }
    if (command == "info" && args.size() == 2) {
        QImageReader reader(args[1]);
        const QSize size = reader.size();
        std::printf("%s %d %d\n", reader.format().constData(), size.width(), size.height());
        return 0;
    }
    if (command == "read" && args.size() == 3) {
        QImageReader reader(args[1]);
        return read(reader, args[2]);
    }
    if (command == "colours" && args.size() == 2) {
        const QImage image(args[1]);
        if (image.isNull()) return fail("cannot read " + args[1]);
        for (const QRgb colour : image.colorTable())
            std::printf("%s\n", qPrintable(QColor(colour).name()));
        return 0;
    }
    if (command == "read-bytes" && args.size() == 3) {
        QFile file(args[1]);
        if (!file.open(QIODevice::ReadOnly)) return fail("cannot open " + args[1]);
        QBuffer buffer;
        buffer.setData(file.readAll());
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        return read(reader, args[2]);
    }
    if (command == "write" && args.size() == 5) {
        QImage image(args[1]);
        if (image.isNull()) return fail("cannot read " + args[1]);
        image.setDotsPerMeterX(std::lround(args[3].toDouble() / 0.0254));
        image.setDotsPerMeterY(std::lround(args[4].toDouble() / 0.0254));
        QImageWriter writer(args[2], "kvb");
        return writer.write(image) ? 0 : fail(writer.errorString());
    }
    if (command == "grey" && args.size() == 3) {
        QImage image(256, 2, QImage::Format_ARGB32);
        for (int x = 0; x < 256; ++x) {
            image.setPixel(x, 0, qRgba(x, x, x, 255));
            image.setPixel(x, 1, qRgba(x, 255 - x, x / 2, 128));
        }
        image.setDotsPerMeterX(0);
        image.setDotsPerMeterY(0);
        QImageWriter png(args[1], "png");
        QImageWriter kvb(args[2], "kvb");
        if (!png.write(image)) return fail(png.errorString());
        return kvb.write(image) ? 0 : fail(kvb.errorString());
    }
    return fail(
        "usage: qt_probe formats | info FILE | read FILE OUT | read-bytes FILE OUT | "
        "write IN OUT XDPI YDPI | grey OUT.png OUT.kvb");
}
