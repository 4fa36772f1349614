// SPDX-License-Identifier: Apache-2.0
// PDF pages in, through qpdf: which pages are one bi-level image, and their
// pixels. qpdf parses the file and each page's content stream; this file only
// follows the operators that place or paint something (q, Q, cm, Do, the text
// showing and path painting operators, sh, inline images).
//
// CCITT data is handed to libtiff: the raw stream is wrapped in a TIFF
// directory built in memory (one strip, the compression and options that the
// decode parameters give) and read a row at a time; a decoder warning fails
// the page, as it fails a TIFF page. Data under the filters
// that qpdf decodes is decoded by qpdf into the page's packed rows, at most
// the declared size. qpdf is strict here: no recovery of a damaged cross
// reference, and any warning fails the page, so a damaged file is refused
// rather than read with guessed objects.
#include <kvb/pdf.h>

#include "libtiff_messages.h"

#include <kvb/pdf_render.h>
#include <kvb/scratch.h>

#include <tiffio.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace kvb::images {

namespace {

using host::Error;

constexpr double pointsPerInch = 72;
constexpr int maxFormDepth = 8;
constexpr int maxFormsPerPage = 64;  // forms drawn within forms can multiply; past this, "complex"
constexpr int defaultRenderThreshold = 128;  // grey levels below, of 0 to 255, become black

// ---- Geometry ----------------------------------------------------------------

struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m then ctm: what `m cm` makes of the current matrix.
Matrix concat(const Matrix& m, const Matrix& ctm) {
    return {m.a * ctm.a + m.b * ctm.c,         m.a * ctm.b + m.b * ctm.d,
            m.c * ctm.a + m.d * ctm.c,         m.c * ctm.b + m.d * ctm.d,
            m.e * ctm.a + m.f * ctm.c + ctm.e, m.e * ctm.b + m.f * ctm.d + ctm.f};
}

std::optional<Matrix> matrixOf(const std::vector<QPDFObjectHandle>& numbers) {
    if (numbers.size() != 6) return std::nullopt;
    std::array<double, 6> v{};
    for (size_t i = 0; i < 6; ++i) {
        QPDFObjectHandle n = numbers[i];
        if (!n.isNumber()) return std::nullopt;
        v[i] = n.getNumericValue();
        if (!std::isfinite(v[i])) return std::nullopt;
    }
    return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// ---- What a page holds ---------------------------------------------------------

struct PlacedImage {
    QPDFObjectHandle image;
    Matrix ctm;
};

struct PageContents {
    std::vector<PlacedImage> images;
    bool text = false;
    bool invisibleText = false;  // text render mode 3 or 7: an OCR layer paints nothing
    bool drawing = false;
    bool shading = false;
    bool inlineImage = false;
    bool postscript = false;
    bool tooComplex = false;
};

struct GraphicsState {
    Matrix ctm;
    int textMode = 0;
};

class ContentScanner final : public QPDFObjectHandle::ParserCallbacks {
public:
    ContentScanner(PageContents& contents, QPDFObjectHandle resources, Matrix ctm, int depth,
                   int& forms)
        : contents_(contents), resources_(resources), depth_(depth), forms_(forms) {
        state_.ctm = ctm;
    }

    void handleObject(QPDFObjectHandle object) override {
        if (object.isInlineImage()) {
            contents_.inlineImage = true;
            operands_.clear();
            return;
        }
        if (!object.isOperator()) {
            operands_.push_back(object);
            return;
        }
        operate(object.getOperatorValue());
        operands_.clear();
    }
    void handleEOF() override {}

private:
    void operate(const std::string& op) {
        if (op == "q") {
            saved_.push_back(state_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                state_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (const std::optional<Matrix> m = matrixOf(operands_))
                state_.ctm = concat(*m, state_.ctm);
        } else if (op == "Tr") {
            if (operands_.size() == 1 && operands_[0].isInteger())
                state_.textMode = static_cast<int>(operands_[0].getIntValue());
        } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
            if (state_.textMode == 3 || state_.textMode == 7) {
                contents_.invisibleText = true;
            } else {
                contents_.text = true;
            }
        } else if (op == "S" || op == "s" || op == "f" || op == "F" || op == "f*" || op == "B" ||
                   op == "B*" || op == "b" || op == "b*") {
            contents_.drawing = true;
        } else if (op == "sh") {
            contents_.shading = true;
        } else if (op == "Do") {
            if (operands_.size() == 1 && operands_[0].isName()) draw(operands_[0].getName());
        }
    }

    void draw(const std::string& name) {
        QPDFObjectHandle xobjects =
            resources_.isDictionary() ? resources_.getKey("/XObject") : QPDFObjectHandle();
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (!xobject.isStream()) return;
        QPDFObjectHandle dict = xobject.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (!subtype.isName()) return;
        if (subtype.getName() == "/Image") {
            contents_.images.push_back({xobject, state_.ctm});
        } else if (subtype.getName() == "/Form") {
            drawForm(xobject, dict);
        } else if (subtype.getName() == "/PS") {
            contents_.postscript = true;
        }
    }

    void drawForm(QPDFObjectHandle form, QPDFObjectHandle dict) {
        if (depth_ >= maxFormDepth || ++forms_ > maxFormsPerPage) {
            contents_.tooComplex = true;
            return;
        }
        Matrix m;
        QPDFObjectHandle matrix = dict.getKey("/Matrix");
        if (matrix.isArray()) {
            if (const std::optional<Matrix> given = matrixOf(matrix.getArrayAsVector())) m = *given;
        }
        QPDFObjectHandle resources = dict.getKey("/Resources");
        ContentScanner inner(contents_, resources.isDictionary() ? resources : resources_,
                             concat(m, state_.ctm), depth_ + 1, forms_);
        QPDFObjectHandle::parseContentStream(form, &inner);
    }

    PageContents& contents_;
    QPDFObjectHandle resources_;
    int depth_;
    int& forms_;
    GraphicsState state_;
    std::vector<GraphicsState> saved_;
    std::vector<QPDFObjectHandle> operands_;
};

// ---- The image of a page ---------------------------------------------------------

enum class Coding { Ccitt, Decoded, Jbig2, Jpeg, Unsupported };

struct ImageTraits {
    bool bilevel = false;
    std::string refusal;  // what the image is, when it is not read
    Coding coding = Coding::Unsupported;
    uint64_t width = 0, height = 0;
    bool darkIsOne = false;  // after /Decode: the sample value 1 shows the darker colour
    bool decodeInverted = false;
    // CCITT
    long long k = 0;
    bool encodedByteAlign = false, endOfLine = false, blackIs1 = false;
    long long columns = 1728;
};

std::string nameOrEmpty(QPDFObjectHandle object) {
    return object.isName() ? object.getName() : std::string();
}

bool boolOr(QPDFObjectHandle dict, const char* key, bool fallback) {
    if (!dict.isDictionary()) return fallback;
    QPDFObjectHandle value = dict.getKey(key);
    return value.isBool() ? value.getBoolValue() : fallback;
}

std::optional<long long> integerOf(QPDFObjectHandle dict, const char* key) {
    if (!dict.isDictionary()) return std::nullopt;
    QPDFObjectHandle value = dict.getKey(key);
    if (!value.isInteger()) return std::nullopt;
    return value.getIntValue();
}

// Entry index of an Indexed space's table as a colour (CMYK without a profile).
std::optional<host::Colour> paletteEntry(QPDFObjectHandle base, const std::string& table,
                                         size_t index) {
    std::string family = nameOrEmpty(base);
    size_t components = 0;
    if (family == "/DeviceGray" || family == "/CalGray") components = 1;
    if (family == "/DeviceRGB" || family == "/CalRGB") components = 3;
    if (family == "/DeviceCMYK") components = 4;
    if (base.isArray() && base.getArrayNItems() >= 2) {
        family = nameOrEmpty(base.getArrayItem(0));
        if (family == "/CalGray") components = 1;
        if (family == "/CalRGB" || family == "/Lab") components = 3;
        if (family == "/ICCBased" && base.getArrayItem(1).isStream()) {
            if (const std::optional<long long> n = integerOf(base.getArrayItem(1).getDict(), "/N"))
                components = *n == 1 || *n == 3 || *n == 4 ? static_cast<size_t>(*n) : 0;
        }
    }
    if (components == 0 || table.size() < (index + 1) * components) return std::nullopt;
    const auto* c = reinterpret_cast<const uint8_t*>(table.data()) + index * components;
    switch (components) {
        case 1: return host::Colour{.blue = c[0], .green = c[0], .red = c[0]};
        case 3: return host::Colour{.blue = c[2], .green = c[1], .red = c[0]};
        default: {
            auto ink = [&](uint8_t v) {
                return static_cast<uint8_t>((255 - v) * (255 - c[3]) / 255);
            };
            return host::Colour{.blue = ink(c[2]), .green = ink(c[1]), .red = ink(c[0])};
        }
    }
}

std::string tableOf(QPDFObjectHandle lookup) {
    if (lookup.isString()) return lookup.getStringValue();
    if (lookup.isStream()) {
        std::shared_ptr<Buffer> data = lookup.getStreamData(qpdf_dl_generalized);
        return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return {};
}

// Whether the sample value 0 (after /Decode) is the darker colour; nullopt
// for a colour space that is not one channel or two entries.
std::optional<bool> zeroIsDark(QPDFObjectHandle space, std::string& what) {
    const std::string name = nameOrEmpty(space);
    if (name == "/DeviceGray" || name == "/CalGray") return true;
    if (!name.empty()) {
        what = "a colour image (" + name.substr(1) + ")";
        return std::nullopt;
    }
    if (!space.isArray() || space.getArrayNItems() < 1) {
        what = "an image without a colour space";
        return std::nullopt;
    }
    const std::string family = nameOrEmpty(space.getArrayItem(0));
    if (family == "/CalGray") return true;
    if (family == "/ICCBased" && space.getArrayNItems() >= 2 && space.getArrayItem(1).isStream()) {
        if (integerOf(space.getArrayItem(1).getDict(), "/N") == 1) return true;
        what = "a colour image (ICC based)";
        return std::nullopt;
    }
    if (family == "/Indexed" && space.getArrayNItems() == 4) {
        const std::string table = tableOf(space.getArrayItem(3));
        const std::optional<host::Colour> zero = paletteEntry(space.getArrayItem(1), table, 0);
        const std::optional<host::Colour> one = paletteEntry(space.getArrayItem(1), table, 1);
        if (zero && one) return !host::oneIsDark({*zero, *one});
        what = "an image with an indexed colour space kvb does not read";
        return std::nullopt;
    }
    what = "a colour image (" + (family.empty() ? std::string("unknown space") : family.substr(1)) +
           ")";
    return std::nullopt;
}

ImageTraits traitsOf(QPDFObjectHandle image) {
    ImageTraits t;
    QPDFObjectHandle dict = image.getDict();
    const std::optional<long long> width = integerOf(dict, "/Width");
    const std::optional<long long> height = integerOf(dict, "/Height");
    if (!width || !height || *width <= 0 || *height <= 0) {
        t.refusal = "an image without a valid size";
        return t;
    }
    t.width = static_cast<uint64_t>(*width);
    t.height = static_cast<uint64_t>(*height);

    std::vector<std::string> filters;
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (filter.isName()) filters.push_back(filter.getName());
    if (filter.isArray()) {
        for (QPDFObjectHandle f : filter.getArrayAsVector()) filters.push_back(nameOrEmpty(f));
        if (parms.isArray())
            parms = parms.getArrayNItems() > 0 ? parms.getArrayItem(parms.getArrayNItems() - 1)
                                               : QPDFObjectHandle();
    }
    auto uses = [&](const char* name) {
        return std::find(filters.begin(), filters.end(), name) != filters.end();
    };
    if (uses("/JBIG2Decode")) {
        t.coding = Coding::Jbig2;
        t.refusal = "a JBIG2-coded image, which kvb does not decode";
        return t;
    }
    if (uses("/DCTDecode") || uses("/JPXDecode")) {
        t.coding = Coding::Jpeg;
        t.refusal = "a JPEG-coded image, which is not bi-level";
        return t;
    }

    const bool mask = boolOr(dict, "/ImageMask", false);
    if (!mask) {
        const std::optional<long long> bits = integerOf(dict, "/BitsPerComponent");
        if (bits != 1) {
            t.refusal = "an image of " + (bits ? std::to_string(*bits) : std::string("unknown")) +
                        " bits per component, not bi-level";
            return t;
        }
    }
    if (dict.hasKey("/SMask") || dict.hasKey("/Mask")) {
        t.refusal = "an image with a transparency mask";
        return t;
    }
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray() && decode.getArrayNItems() == 2 && decode.getArrayItem(0).isNumber() &&
        decode.getArrayItem(1).isNumber()) {
        t.decodeInverted =
            decode.getArrayItem(0).getNumericValue() > decode.getArrayItem(1).getNumericValue();
    }
    bool zeroDark = true;  // an image mask paints (with the fill colour) where the value is 0
    if (!mask) {
        const std::optional<bool> dark = zeroIsDark(dict.getKey("/ColorSpace"), t.refusal);
        if (!dark) return t;
        zeroDark = *dark;
    }
    t.darkIsOne = zeroDark == t.decodeInverted;

    if (!filters.empty() && filters.back() == "/CCITTFaxDecode") {
        if (filters.size() != 1) {
            t.refusal = "a CCITT image under further filters, which kvb does not read";
            return t;
        }
        t.coding = Coding::Ccitt;
        t.k = integerOf(parms, "/K").value_or(0);
        t.encodedByteAlign = boolOr(parms, "/EncodedByteAlign", false);
        t.endOfLine = boolOr(parms, "/EndOfLine", false);
        t.blackIs1 = boolOr(parms, "/BlackIs1", false);
        t.columns = integerOf(parms, "/Columns").value_or(1728);
        if (t.columns != *width) {
            t.refusal = "a CCITT image whose /Columns (" + std::to_string(t.columns) +
                        ") differ from its /Width (" + std::to_string(*width) + ")";
            return t;
        }
        if (t.k < 0 && t.encodedByteAlign) {
            t.refusal = "a Group 4 image with /EncodedByteAlign, which kvb does not decode";
            return t;
        }
        if (t.k > 0 && !t.endOfLine) {
            t.refusal =
                "a two-dimensional Group 3 image without end-of-line codes, which kvb "
                "does not decode";
            return t;
        }
    } else {
        for (const std::string& f : filters) {
            if (f != "/FlateDecode" && f != "/LZWDecode" && f != "/RunLengthDecode" &&
                f != "/ASCIIHexDecode" && f != "/ASCII85Decode" && f != "/Fl" && f != "/LZW" &&
                f != "/RL" && f != "/AHx" && f != "/A85") {
                t.refusal = "an image under the filter " + (f.empty() ? "?" : f.substr(1)) +
                            ", which kvb does not decode";
                return t;
            }
        }
        t.coding = Coding::Decoded;
    }
    t.bilevel = true;
    return t;
}

std::string codingName(const ImageTraits& t) {
    if (t.coding == Coding::Ccitt)
        return t.k < 0 ? "CCITT G4" : t.k == 0 ? "CCITT G3 1-D" : "CCITT G3 2-D";
    return "1-bit";
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
        out += words[i];
    }
    return out;
}

// What a page holds besides (or instead of) one image, in words.
std::vector<std::string> paintedBesides(const PageContents& c) {
    std::vector<std::string> words;
    if (c.text) words.push_back("text");
    if (c.drawing) words.push_back("vector drawing");
    if (c.shading) words.push_back("a shading");
    if (c.inlineImage) words.push_back("an inline image");
    if (c.postscript) words.push_back("PostScript");
    if (c.tooComplex) words.push_back("forms nested too deep to follow");
    return words;
}

// ---- Pages -------------------------------------------------------------------------

struct PageAnalysis {
    std::optional<PlacedImage> image;  // set when the page is one bi-level image
    ImageTraits traits;
    std::string holds;  // in words
    bool jbig2 = false;
    uint32_t xResolution = 0, yResolution = 0;
    uint32_t rowOrder = 1;
    std::string turned;   // why the image cannot be read as it lies, if it cannot
    int orientation = 1;  // how the page shows the stored image, as TIFF numbers it (1 to 8)
};

uint32_t dpiOf(uint64_t pixels, double points) {
    if (!(points > 0)) return 0;
    const double dpi = static_cast<double>(pixels) * pointsPerInch / points;
    return dpi >= 0.5 && dpi < UINT32_MAX ? static_cast<uint32_t>(std::lround(dpi)) : 0;
}

double numberOr(QPDFObjectHandle object, double fallback) {
    return object.isNumber() ? object.getNumericValue() : fallback;
}

// The values a KVB file's page left in its piece dictionary, kept when the
// page is still drawn as they say (a page without resolutions at the default).
void restoreKvbFields(QPDFPageObjectHelper& page, PageAnalysis& a) {
    QPDFObjectHandle piece = page.getObjectHandle().getKey("/PieceInfo");
    QPDFObjectHandle data =
        piece.isDictionary() ? piece.getKey("/KVB") : QPDFObjectHandle::newNull();
    QPDFObjectHandle fields = data.isDictionary() ? data.getKey("/Private") : data;
    if (!fields.isDictionary()) return;
    const std::optional<long long> x = integerOf(fields, "/XResolution");
    const std::optional<long long> y = integerOf(fields, "/YResolution");
    const std::optional<long long> order = integerOf(fields, "/RowOrder");
    if (!x || !y || *x < 0 || *y < 0 || *x > UINT32_MAX || *y > UINT32_MAX) return;
    const auto drawnAt = [](long long stored) {
        return stored == 0 ? pdfDefaultDpi : static_cast<uint32_t>(stored);
    };
    if (drawnAt(*x) != a.xResolution || drawnAt(*y) != a.yResolution) return;
    a.xResolution = static_cast<uint32_t>(*x);
    a.yResolution = static_cast<uint32_t>(*y);
    if (order == 4) a.rowOrder = 4;
}

enum class Direction { Right, Left, Up, Down };

// The direction that a vector of the page points to as shown (y up), within a
// hair of an axis; none for a slant.
std::optional<Direction> directionOf(double x, double y) {
    const double length = std::hypot(x, y);
    if (!(length > 0) || !std::isfinite(length)) return std::nullopt;
    const double hair = length * 1e-9;
    if (std::abs(y) <= hair) return x > 0 ? Direction::Right : Direction::Left;
    if (std::abs(x) <= hair) return y > 0 ? Direction::Up : Direction::Down;
    return std::nullopt;
}

// How the page shows an image placed by ctm on a page turned rotate degrees
// clockwise, as TIFF's Orientation numbers it: 1 upright, 2 to 8 mirrored or
// turned; none when the image is drawn at a slant or skewed.
std::optional<int> orientationOf(const Matrix& ctm, int rotate) {
    if (rotate % 90 != 0) return std::nullopt;
    // Along a row (columns increasing) and down the image (rows increasing:
    // row 0 is the top of the image's unit square).
    double ux = ctm.a, uy = ctm.b, vx = -ctm.c, vy = -ctm.d;
    for (int turns = ((rotate / 90) % 4 + 4) % 4; turns > 0; --turns) {
        ux = std::exchange(uy, -ux);  // a quarter turn clockwise: (x, y) -> (y, -x)
        vx = std::exchange(vy, -vx);
    }
    const std::optional<Direction> u = directionOf(ux, uy), v = directionOf(vx, vy);
    if (!u || !v) return std::nullopt;
    using enum Direction;
    const struct {
        Direction u, v;
        int orientation;
    } table[] = {{Right, Down, 1}, {Left, Down, 2}, {Left, Up, 3}, {Right, Up, 4},
                 {Down, Right, 5}, {Down, Left, 6}, {Up, Left, 7}, {Up, Right, 8}};
    for (const auto& t : table)
        if (t.u == *u && t.v == *v) return t.orientation;
    return std::nullopt;  // both along one axis: a skew
}

PageAnalysis analyse(QPDFPageObjectHelper& page) {
    PageAnalysis a;
    PageContents contents;
    int forms = 0;
    ContentScanner scanner(contents, page.getAttribute("/Resources", false), Matrix{}, 0, forms);
    page.parseContents(&scanner);

    std::vector<std::string> besides = paintedBesides(contents);
    if (contents.images.empty()) {
        a.holds = besides.empty() ? "nothing (a blank page)" : joinWords(besides);
        return a;
    }
    if (contents.images.size() > 1) {
        besides.insert(besides.begin(), std::to_string(contents.images.size()) + " images");
        a.holds = joinWords(besides);
        for (const PlacedImage& p : contents.images)
            a.jbig2 = a.jbig2 || traitsOf(p.image).coding == Coding::Jbig2;
        return a;
    }
    const PlacedImage& placed = contents.images.front();
    a.traits = traitsOf(placed.image);
    a.jbig2 = a.traits.coding == Coding::Jbig2;
    const std::string image =
        a.traits.bilevel ? "one " + codingName(a.traits) + " image" : a.traits.refusal;
    besides.insert(besides.begin(), image);
    a.holds = joinWords(besides);
    if (contents.invisibleText) a.holds += " (with invisible text)";
    if (!a.traits.bilevel || besides.size() > 1) return a;

    const Matrix& m = placed.ctm;
    const int rotate = static_cast<int>(numberOr(page.getAttribute("/Rotate", false), 0));
    const std::optional<int> orientation = orientationOf(m, rotate);
    if (!orientation) {
        a.turned = "its image is drawn at a slant or skewed";
        a.holds += ", drawn at a slant";
        return a;
    }
    a.orientation = *orientation;
    if (a.orientation != 1) a.holds += ", shown turned or mirrored (read as shown)";
    const double unit = numberOr(page.getObjectHandle().getKey("/UserUnit"), 1);
    // The lengths on the page of the image's rows and of its columns.
    const double across = std::hypot(m.a, m.b) * unit, down = std::hypot(m.c, m.d) * unit;
    a.xResolution = dpiOf(a.traits.width, across);
    a.yResolution = dpiOf(a.traits.height, down);
    if (a.orientation >= 5) std::swap(a.xResolution, a.yResolution);
    if (a.orientation == 1) restoreKvbFields(page, a);
    a.image = placed;
    return a;
}

// ---- TIFF around CCITT data ----------------------------------------------------------

// A classic little-endian TIFF of one strip: the directory, then the raw data.
class CcittTiff {
public:
    CcittTiff(std::shared_ptr<Buffer> data, uint32_t width, uint32_t height, uint16_t compression,
              uint32_t t4Options)
        : data_(std::move(data)) {
        struct Entry {
            uint16_t tag, type;
            uint32_t value;
        };
        constexpr uint16_t shortType = 3, longType = 4;
        std::vector<Entry> entries = {
            {256, longType, width},  {257, longType, height},
            {258, shortType, 1},     {259, shortType, compression},
            {262, shortType, 0},     {266, shortType, 1},
            {273, longType, 0},      {277, shortType, 1},
            {278, longType, height}, {279, longType, static_cast<uint32_t>(data_->getSize())}};
        if (compression == COMPRESSION_CCITTFAX3) entries.push_back({292, longType, t4Options});
        if (compression == COMPRESSION_CCITTFAX4) entries.push_back({293, longType, 0});
        const uint32_t dataOffset = static_cast<uint32_t>(8 + 2 + entries.size() * 12 + 4);
        entries[6].value = dataOffset;
        auto put16 = [&](uint16_t v) {
            head_.push_back(static_cast<uint8_t>(v));
            head_.push_back(static_cast<uint8_t>(v >> 8));
        };
        auto put32 = [&](uint32_t v) {
            put16(static_cast<uint16_t>(v));
            put16(static_cast<uint16_t>(v >> 16));
        };
        head_ = {'I', 'I', 42, 0};
        put32(8);
        put16(static_cast<uint16_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(1);
            if (e.type == shortType) {
                put16(static_cast<uint16_t>(e.value));
                put16(0);
            } else {
                put32(e.value);
            }
        }
        put32(0);
    }

    uint64_t size() const { return head_.size() + data_->getSize(); }

    size_t read(uint8_t* out, size_t count) {
        size_t done = 0;
        while (done < count && at_ < size()) {
            if (at_ < head_.size()) {
                const size_t n = std::min<size_t>(count - done, head_.size() - at_);
                std::memcpy(out + done, head_.data() + at_, n);
                done += n;
                at_ += n;
            } else {
                const uint64_t from = at_ - head_.size();
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(count - done, data_->getSize() - from));
                std::memcpy(out + done, data_->getBuffer() + from, n);
                done += n;
                at_ += n;
            }
        }
        return done;
    }
    uint64_t seek(int64_t offset, int whence) {
        const int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(at_)
                             : whence == SEEK_END ? static_cast<int64_t>(size())
                                                  : 0;
        if (base + offset < 0) return static_cast<uint64_t>(-1);
        at_ = static_cast<uint64_t>(base + offset);
        return at_;
    }

private:
    std::shared_ptr<Buffer> data_;
    std::vector<uint8_t> head_;
    uint64_t at_ = 0;
};

tsize_t tiffRead(thandle_t h, tdata_t buffer, tsize_t size) {
    return static_cast<tsize_t>(
        static_cast<CcittTiff*>(h)->read(static_cast<uint8_t*>(buffer), static_cast<size_t>(size)));
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) {
    return -1;
}
toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
    return static_cast<CcittTiff*>(h)->seek(static_cast<int64_t>(offset), whence);
}
int tiffClose(thandle_t) {
    return 0;
}
toff_t tiffSize(thandle_t h) {
    return static_cast<CcittTiff*>(h)->size();
}
int tiffMap(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

// ---- Readers of one page ---------------------------------------------------------------

// A page's stored image, given the resolutions and row order that the page says.
class StoredImageReader : public ImageReader {
public:
    void setResolution(uint32_t x, uint32_t y, uint32_t rowOrder) {
        header_.xResolution = x;
        header_.yResolution = y;
        header_.rowOrder = rowOrder;
    }
};

// Rows of a CCITT image, decoded by libtiff as the page asks for them.
class CcittPageReader final : public StoredImageReader {
public:
    CcittPageReader(QPDFObjectHandle image, const ImageTraits& t, std::string label)
        : label_(std::move(label)) {
        std::shared_ptr<Buffer> raw = image.getRawStreamData();
        if (raw->getSize() > UINT32_MAX - 4096)
            throw Error(label_ + ": its CCITT data is larger than kvb reads (4 GB)");
        uint16_t compression = COMPRESSION_CCITTFAX4;
        uint32_t t4Options = 0;
        bool rle = false;
        if (t.k == 0 && !t.endOfLine) {
            compression = COMPRESSION_CCITTRLE;
            rle = true;
        } else if (t.k >= 0) {
            compression = COMPRESSION_CCITTFAX3;
            t4Options = (t.k > 0 ? GROUP3OPT_2DENCODING : 0) |
                        (t.encodedByteAlign ? GROUP3OPT_FILLBITS : 0);
        }
        tiffFile_ =
            std::make_unique<CcittTiff>(raw, static_cast<uint32_t>(t.width),
                                        static_cast<uint32_t>(t.height), compression, t4Options);
        TIFFOpenOptions* options = libtiffOptions(messages_);
        if (!options) throw Error(label_ + ": out of memory");
        tiff_ = TIFFClientOpenExt(label_.c_str(), "rm", tiffFile_.get(), tiffRead, tiffWrite,
                                  tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap, options);
        TIFFOpenOptionsFree(options);
        if (!tiff_) fail("cannot start the CCITT decoder");
        // Modified Huffman rows begin on a byte boundary only with /EncodedByteAlign.
        if (rle && !t.encodedByteAlign)
            TIFFSetField(tiff_, TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL);
        header_.width = static_cast<uint32_t>(t.width);
        header_.height = static_cast<uint32_t>(t.height);
        // libtiff gives black runs as 1: /BlackIs1 says which sample value that is.
        invert_ = t.blackIs1 != t.darkIsOne;
        stride_ = host::bytesPerRow(header_.width);
        const tmsize_t scanline = TIFFScanlineSize(tiff_);
        if (scanline <= 0) fail("bad row size");
        row_.resize(std::max(static_cast<size_t>(scanline), stride_));
        messages_.clear();  // from here on, a message means damaged rows
    }
    ~CcittPageReader() override {
        if (tiff_) TIFFClose(tiff_);
    }
    CcittPageReader(const CcittPageReader&) = delete;
    CcittPageReader& operator=(const CcittPageReader&) = delete;

    void readRow(std::span<uint8_t> packed) override {
        // A decoder warning ("Premature EOF", a bad code) comes with white
        // or made-up rows: the page is refused, as a TIFF page is.
        if (TIFFReadScanline(tiff_, row_.data(), row_index_, 0) < 0 || messages_.any())
            fail("cannot decode row " + std::to_string(row_index_) + " of " +
                 std::to_string(header_.height));
        std::copy_n(row_.begin(), stride_, packed.begin());
        if (invert_) invertRow(packed.first(stride_));
        clearPadding(packed.first(stride_), header_.width);
        ++row_index_;
    }

private:
    [[noreturn]] void fail(const std::string& fallback) const {
        throw Error(label_ + ": its CCITT data is damaged or cut: " +
                    (messages_.any() ? messages_.reason() + " (" + fallback + ")" : fallback));
    }

    std::string label_;
    LibtiffMessages messages_;
    std::unique_ptr<CcittTiff> tiffFile_;
    TIFF* tiff_ = nullptr;
    bool invert_ = false;
    size_t stride_ = 0;
    std::vector<uint8_t> row_;
    uint32_t row_index_ = 0;
};

// Takes decoded bytes up to the image's declared size and no more.
class BoundedSink final : public Pipeline {
public:
    BoundedSink(std::vector<uint8_t>& out, size_t limit)
        : Pipeline("bounded image data", nullptr), out_(out), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        const size_t room = limit_ - out_.size();
        out_.insert(out_.end(), data, data + std::min(room, len));
    }
    void finish() override {}

private:
    std::vector<uint8_t>& out_;
    size_t limit_;
};

// Rows of 1-bit data that qpdf decodes (Flate, LZW, ...), held packed.
class DecodedPageReader final : public StoredImageReader {
public:
    DecodedPageReader(QPDF& qpdf, QPDFObjectHandle image, const ImageTraits& t,
                      const std::string& label) {
        header_.width = static_cast<uint32_t>(t.width);
        header_.height = static_cast<uint32_t>(t.height);
        stride_ = host::bytesPerRow(header_.width);
        invert_ = !t.darkIsOne;
        const size_t bytes = stride_ * header_.height;
        BoundedSink sink(data_, bytes);
        bool attempted = false;
        const bool ok = image.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, true);
        if (!ok || !attempted || qpdf.anyWarnings()) {
            std::string why = "qpdf cannot decode it";
            const std::vector<QPDFExc> warnings = qpdf.getWarnings();
            if (!warnings.empty()) why = warnings.front().getMessageDetail();
            throw Error(label + ": its image data is damaged: " + why);
        }
        if (data_.size() < bytes) {
            throw Error(label + ": its image data ends early, at row " +
                        std::to_string(data_.size() / std::max<size_t>(stride_, 1)) + " of " +
                        std::to_string(header_.height));
        }
    }

    void readRow(std::span<uint8_t> packed) override {
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(row_ * stride_), stride_,
                    packed.begin());
        if (invert_) invertRow(packed.first(stride_));
        clearPadding(packed.first(stride_), header_.width);
        ++row_;
    }

private:
    std::vector<uint8_t> data_;
    size_t stride_ = 0;
    bool invert_ = false;
    size_t row_ = 0;
};

// The rows of a stored image as the page shows it: mirrored a row at a time
// (2), or from the whole packed image, read first (3 to 8; 1 bit a pixel).
class OrientedReader final : public ImageReader {
public:
    OrientedReader(std::unique_ptr<ImageReader> stored, int orientation, std::string label)
        : stored_(std::move(stored)), orientation_(orientation), label_(std::move(label)) {
        header_ = stored_->header();
        storedWidth_ = header_.width;
        storedHeight_ = header_.height;
        if (orientation_ >= 5) std::swap(header_.width, header_.height);
        stride_ = host::bytesPerRow(storedWidth_);
    }

    void readRow(std::span<uint8_t> packed) override {
        if (orientation_ == 2) {
            stored_->readRow(packed);
            mirrorRow(packed.first(stride_), storedWidth_);
        } else {
            if (whole_.empty()) readWhole();
            if (orientation_ <= 4) {
                const size_t from = static_cast<size_t>(storedHeight_ - 1 - row_) * stride_;
                std::copy_n(whole_.begin() + static_cast<ptrdiff_t>(from), stride_, packed.begin());
                if (orientation_ == 3) mirrorRow(packed.first(stride_), storedWidth_);
            } else {
                transposedRow(packed);
            }
        }
        ++row_;
    }

private:
    void readWhole() {
        const uint64_t bytes = static_cast<uint64_t>(stride_) * storedHeight_;
        try {
            whole_.resize(static_cast<size_t>(bytes));
        } catch (const std::exception&) {
            throw Error(label_ +
                        ": the page shows its image turned or mirrored, so the whole "
                        "image is read first, and its " +
                        std::to_string(bytes) + " bytes do not fit in memory");
        }
        for (uint32_t y = 0; y < storedHeight_; ++y)
            stored_->readRow({whole_.data() + static_cast<size_t>(y) * stride_, stride_});
    }

    // Shown row row_: a stored column; shown column x: a stored row.
    void transposedRow(std::span<uint8_t> packed) const {
        std::fill(packed.begin(), packed.end(), 0);
        const bool fromRight = orientation_ == 6 || orientation_ == 7;
        const bool fromBottom = orientation_ == 7 || orientation_ == 8;
        const uint32_t column = fromBottom ? storedWidth_ - 1 - row_ : row_;
        const size_t byte = column / 8;
        const unsigned shift = 7 - column % 8;
        for (uint32_t x = 0; x < header_.width; ++x) {
            const size_t storedRow = fromRight ? storedHeight_ - 1 - x : x;
            if ((whole_[storedRow * stride_ + byte] >> shift) & 1)
                packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }

    std::unique_ptr<ImageReader> stored_;
    int orientation_;
    std::string label_;
    uint32_t storedWidth_ = 0, storedHeight_ = 0;
    size_t stride_ = 0;
    std::vector<uint8_t> whole_;
    uint32_t row_ = 0;
};

// ---- The file ---------------------------------------------------------------------------

std::string qpdfReason(const std::exception& error) {
    if (const auto* e = dynamic_cast<const QPDFExc*>(&error)) return e->getMessageDetail();
    return error.what();
}

// The descriptor that a document took over, closed however the document
// ends: also when its constructor throws, which runs no destructor of its own.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    ~OwnedDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class PdfDocument {
public:
    PdfDocument(int fd, std::string name) : name_(std::move(name)), fd_(fd) {
        qpdf_.setSuppressWarnings(true);
        qpdf_.setAttemptRecovery(false);
        const int copy = ::dup(fd_.get());
        std::FILE* in = copy < 0 ? nullptr : ::fdopen(copy, "rb");
        if (!in) {
            const int error = errno;
            if (copy >= 0) ::close(copy);
            throw Error(name_ + ": cannot read: " +
                        std::error_code(error, std::generic_category()).message());
        }
        try {
            qpdf_.processFile(name_.c_str(), in, true);
        } catch (const QPDFExc& error) {
            if (error.getErrorCode() == qpdf_e_password) throw Error(name_ + ": " + encrypted());
            throw Error(name_ + ": cannot read the PDF file, which is cut or damaged (qpdf: " +
                        error.getMessageDetail() + "); 'qpdf " + name_ +
                        " repaired.pdf' repairs what can be repaired");
        } catch (const std::exception& error) {
            throw Error(name_ + ": cannot read the PDF file: " + error.what());
        }
        if (qpdf_.isEncrypted()) throw Error(name_ + ": " + encrypted());
        try {
            pages_ = QPDFPageDocumentHelper(qpdf_).getAllPages();
        } catch (const std::exception& error) {
            throw Error(name_ + ": cannot read its pages, which are damaged (qpdf: " +
                        qpdfReason(error) + ")");
        }
        failOnWarnings(name_);
    }
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    uint32_t pages() const { return static_cast<uint32_t>(pages_.size()); }
    const std::string& name() const { return name_; }
    std::string label(uint32_t n) const { return name_ + ", page " + std::to_string(n); }
    QPDF& qpdf() { return qpdf_; }
    int fd() const { return fd_.get(); }

    // Throws for damage met in the page or its content.
    PageAnalysis analysePage(uint32_t n) {
        try {
            PageAnalysis a = analyse(pages_.at(n - 1));
            failOnWarnings(label(n));
            return a;
        } catch (const Error&) {
            throw;
        } catch (const std::exception& error) {
            throw Error(label(n) + ": cannot read the page, which is damaged (qpdf: " +
                        qpdfReason(error) + ")");
        }
    }

    void failOnWarnings(const std::string& where) {
        if (!qpdf_.anyWarnings()) return;
        const std::vector<QPDFExc> warnings = qpdf_.getWarnings();
        throw Error(where + ": the PDF file is damaged (qpdf: " +
                    warnings.front().getMessageDetail() + ")");
    }

    // The page's size in points, its MediaBox.
    std::pair<double, double> pageSize(uint32_t n) {
        QPDFObjectHandle box = pages_.at(n - 1).getMediaBox();
        if (!box.isRectangle()) return {0, 0};
        const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
        return {std::abs(r.urx - r.llx), std::abs(r.ury - r.lly)};
    }

private:
    std::string encrypted() const {
        return "the PDF file is encrypted; kvb reads unencrypted files only ('qpdf --decrypt "
               "--password=PASSWORD " +
               name_ + " plain.pdf' makes one)";
    }

    std::string name_;
    OwnedDescriptor fd_;
    QPDF qpdf_;
    std::vector<QPDFPageObjectHelper> pages_;
};

class PdfFile final : public ImageFile {
public:
    PdfFile(int fd, std::string name, const ReadOptions& options)
        : document_(fd, std::move(name)), options_(options) {}

    bool nextPage() override {
        reader_.reset();
        if (index_ >= document_.pages()) return false;
        ++index_;
        return true;
    }

    ImageReader& page() override {
        if (!reader_) reader_ = open(index_);
        return *reader_;
    }

    std::optional<uint32_t> pageCount() const override { return document_.pages(); }

private:
    std::unique_ptr<ImageReader> open(uint32_t n) {
        const std::string label = document_.label(n);
        const PageAnalysis a = document_.analysePage(n);
        if (!a.image) {
            if (options_.renderDpi) {
                if (options_.notify) {
                    options_.notify(label + ": " +
                                    (a.turned.empty() ? "it holds " + a.holds : a.turned) +
                                    "; rendered at " + std::to_string(*options_.renderDpi) +
                                    " dpi and thresholded (lossy)");
                }
                return render(n, label);
            }
            const std::string what = a.turned.empty() ? "it holds " + a.holds : a.turned;
            const std::string why = a.jbig2            ? "; JBIG2 is not read"
                                    : a.turned.empty() ? ", not one bi-level image"
                                                       : "";
            throw Error(label + ": " + what + why +
                        "; --render DPI renders such a page (lossy: grey levels are thresholded)");
        }
        checkWidth(label, a.traits.width);
        if (a.traits.height > UINT32_MAX) {
            throw Error(label + ": the image is " + std::to_string(a.traits.height) +
                        " rows tall; a KVB file holds at most " + std::to_string(UINT32_MAX));
        }
        checkPixels(label, a.traits.width, a.traits.height, options_.maxPixels);
        try {
            std::unique_ptr<ImageReader> stored;
            if (a.traits.coding == Coding::Ccitt) {
                auto reader = std::make_unique<CcittPageReader>(a.image->image, a.traits, label);
                reader->setResolution(a.xResolution, a.yResolution, a.rowOrder);
                document_.failOnWarnings(label);
                stored = std::move(reader);
            } else {
                auto reader = std::make_unique<DecodedPageReader>(document_.qpdf(), a.image->image,
                                                                  a.traits, label);
                reader->setResolution(a.xResolution, a.yResolution, a.rowOrder);
                stored = std::move(reader);
            }
            if (a.orientation == 1) return stored;
            return std::make_unique<OrientedReader>(std::move(stored), a.orientation, label);
        } catch (const Error&) {
            throw;
        } catch (const std::exception& error) {
            throw Error(label + ": cannot read its image, which is damaged (qpdf: " +
                        qpdfReason(error) + ")");
        }
    }

    std::unique_ptr<ImageReader> render(uint32_t n, const std::string& label) {
        return renderPdfPage(descriptorPath(document_.fd()), n, label, *options_.renderDpi,
                             options_.threshold.value_or(defaultRenderThreshold),
                             options_.maxPixels);
    }

    PdfDocument document_;
    ReadOptions options_;
    uint32_t index_ = 0;
    std::unique_ptr<ImageReader> reader_;
};

}  // namespace

std::unique_ptr<ImageFile> openPdfFile(int fd, std::string name, const ReadOptions& options) {
    return std::make_unique<PdfFile>(fd, std::move(name), options);
}

std::vector<PdfPageSummary> describePdf(int fd, const std::string& name) {
    PdfDocument document(fd, name);
    std::vector<PdfPageSummary> pages;
    for (uint32_t n = 1; n <= document.pages(); ++n) {
        PdfPageSummary s;
        s.number = n;
        PageAnalysis a;
        try {
            a = document.analysePage(n);
            std::tie(s.pageWidth, s.pageHeight) = document.pageSize(n);
        } catch (const std::exception& error) {
            // The other pages are still described; this one says what is wrong.
            const std::string label = document.label(n) + ": ";
            std::string why = error.what();
            if (why.starts_with(label)) why.erase(0, label.size());
            s.damaged = true;
            s.holds = "damaged: " + why;
            pages.push_back(std::move(s));
            continue;
        }
        s.bilevel = a.image.has_value();
        s.holds = a.holds;
        if (a.image) {
            s.width = static_cast<uint32_t>(std::min<uint64_t>(a.traits.width, UINT32_MAX));
            s.height = static_cast<uint32_t>(std::min<uint64_t>(a.traits.height, UINT32_MAX));
            if (a.orientation >= 5) std::swap(s.width, s.height);  // as the page shows it
            s.xResolution = a.xResolution;
            s.yResolution = a.yResolution;
        }
        pages.push_back(std::move(s));
    }
    return pages;
}

}  // namespace kvb::images
