// SPDX-License-Identifier: Apache-2.0
// libtiff's messages for one file, kept rather than printed: the first error
// is the reason a failure gives; the first warning is kept too, for a reader
// to refuse the rows a decoder warned of (it warns of data that ends early,
// "Premature EOF", and goes on with white rows). For the TIFF reader and
// writer and for the PDF reader and writer, which run libtiff on data of
// their own.
#pragma once

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kvb::images {

struct LibtiffMessages {
    std::string first;  // libtiff often follows the cause with a generic failure
    int error = 0;      // errno when the first message came: why a write failed
    std::string firstWarning;
    // A directory whose values lie past the end of the file: libtiff only
    // warns and leaves the field out (a resolution lost, say).
    std::string firstIoWarning;
    void clear() {
        first.clear();
        firstWarning.clear();
        firstIoWarning.clear();
        error = 0;
    }
    // An error, or a warning that the pixels may be wrong.
    bool any() const { return !first.empty() || !firstWarning.empty(); }
    const std::string& reason() const { return first.empty() ? firstWarning : first; }
};

inline std::string libtiffMessageText(const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    return module && *module ? std::string(module) + ": " + text : std::string(text);
}

inline int keepLibtiffError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    auto* messages = static_cast<LibtiffMessages*>(user);
    if (messages->first.empty()) {
        messages->error = errno;
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        messages->first = text;
    }
    return 1;
}

// A warning that says nothing of the pixels: LZW of libtiff's first versions,
// which it still decodes whole.
inline bool isHarmlessLibtiffWarning(const std::string& warning) {
    return warning.find("Old-style LZW codes") != std::string::npos;
}

inline int keepLibtiffWarning(TIFF*, void* user, const char* module, const char* format,
                              va_list arguments) {
    auto* messages = static_cast<LibtiffMessages*>(user);
    const std::string text = libtiffMessageText(module, format, arguments);
    if (messages->firstIoWarning.empty() && text.find("IO error") != std::string::npos)
        messages->firstIoWarning = text;
    if (messages->firstWarning.empty() && !isHarmlessLibtiffWarning(text))
        messages->firstWarning = text;
    return 1;
}

// Options that send the file's messages to messages; free with TIFFOpenOptionsFree.
inline TIFFOpenOptions* libtiffOptions(LibtiffMessages& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepLibtiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keepLibtiffWarning, &messages);
    return options;
}

}  // namespace kvb::images
