// libtiff's messages for one file, kept rather than printed: the first error
// is the reason a failure gives, warnings are dropped. For the PDF reader and
// writer, which run libtiff on data of their own.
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
};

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

inline int dropLibtiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Options that send the file's messages to messages; free with TIFFOpenOptionsFree.
inline TIFFOpenOptions* libtiffOptions(LibtiffMessages& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepLibtiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropLibtiffWarning, nullptr);
    return options;
}

}  // namespace kvb::images
