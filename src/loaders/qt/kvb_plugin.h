// SPDX-License-Identifier: Apache-2.0
// The Qt 6 image-format plug-in: KVB in every Qt and KDE application through
// QImageReader and QImageWriter, read and written through the filter module
// by the host library.
//
// Reading gives a QImage::Format_Mono image with the file's two colours as
// its colour table and its resolution in dots per metre; the module's packed
// rows are copied straight into the image's scan lines, so the QImage is the
// only buffer the size of the image. The size comes from the header alone
// (QImageReader::size()), and Qt's allocation limit holds as well as the host
// library's pixel limit. A file that breaks gives no image: read() fails and
// the reason, naming the row, goes to Qt's warning log.
//
// Writing thresholds each pixel (alpha over white) at the middle grey as the
// tool does, so a mono image keeps its black and white.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

class KvbHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's next bytes are a KVB header's magic (not consumed).
    static bool canRead(QIODevice* device);
};

class KvbPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "kvb.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = {}) const override;
};
