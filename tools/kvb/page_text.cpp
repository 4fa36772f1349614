// SPDX-License-Identifier: Apache-2.0
// JSON through nlohmann::json; the file is written through OutputFile.
#include "page_text.h"

#include "output_file.h"

#include <kvb/host.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

namespace kvb::tool {

namespace {

namespace fs = std::filesystem;
using host::Error;
using nlohmann::json;

// Stores the text fields of a source's pages as a JSON document and finds the fields of one page
// again from the name of its KVB file. textValue() and textOf() are inverses, so bytes that are
// not UTF-8 survive the round trip. Writing goes through an OutputFile and counts only once
// commit() has run; reading tries up to two JSON names derived from the KVB file's stem.
constexpr const char* hexDigits = "0123456789abcdef";

// A string as JSON: itself when it is UTF-8, else its bytes in hex.
json textValue(const std::string& text) {
    try {
        (void)json(text).dump();  // throws on a string that is not UTF-8
        return text;
    } catch (const json::type_error&) {
        std::string hex;
        for (const char c : text) {
            // High digit first: the byte 0xE9 becomes "e9". Without the cast a negative char would
            // give a negative index.
            hex += hexDigits[static_cast<unsigned char>(c) >> 4];
            hex += hexDigits[static_cast<unsigned char>(c) & 0xF];
        }
        return json{{"bytes", hex}};
    }
}

std::string textOf(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    const std::string hex = value.at("bytes").get<std::string>();
    // Only lower-case digits pass, as textValue() writes them; the check also keeps signs and
    // spaces, which stoi would accept, out of the pairs below.
    if (hex.size() % 2 != 0 || hex.find_first_not_of(hexDigits) != std::string::npos)
        throw std::invalid_argument("\"bytes\" is not hexadecimal");
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

std::string pageTextFileFor(const std::string& singleOutput) {
    // Only the last extension changes: "out/a.b.kvb" gives "out/a.b.json".
    return fs::path(singleOutput).replace_extension(".json").string();
}

void writePageTexts(const std::string& path, const std::string& source,
                    const std::vector<PageTextEntry>& pages) {
    json entries = json::array();
    for (const PageTextEntry& entry : pages) {
        json text = json::object();
        for (const auto& [name, value] : entry.text) text[name] = textValue(value);
        entries.push_back({{"page", entry.page}, {"file", textValue(entry.file)}, {"text", text}});
    }
    // Serialized in full before the output is opened, so an exception from dump() leaves no file
    // begun.
    const std::string document =
        json{{"source", textValue(source)}, {"pages", entries}}.dump(2) + "\n";
    OutputFile file(path);
    std::FILE* out = file.stream();
    if (std::fwrite(document.data(), 1, document.size(), out) != document.size())
        throw Error(path +
                    ": cannot write: " + std::error_code(errno, std::generic_category()).message());
    file.commit();
}

std::optional<PageText> keptPageText(const std::string& kvbFile) {
    const fs::path input(kvbFile);
    const std::string stem = input.stem().string();
    std::vector<std::string> candidates{stem};
    static const std::regex numbered("(.+)-[0-9]+");
    // The whole stem comes first, then the stem without its page number: "scan-1" tries
    // scan-1.json, then scan.json. The match is greedy, so "a-1-2" yields "a-1".
    if (std::smatch match; std::regex_match(stem, match, numbered)) candidates.push_back(match[1]);
    const std::string file = input.filename().string();
    for (const std::string& name : candidates) {
        const fs::path path = input.parent_path() / (name + ".json");
        std::ifstream in(path);
        if (!in) continue;
        try {
            std::stringstream bytes;
            bytes << in.rdbuf();
            const json document = json::parse(bytes.str());
            for (const json& entry : document.at("pages")) {
                // A JSON file without an entry for this name does not end the search; the next
                // candidate is still tried.
                if (textOf(entry.at("file")) != file) continue;
                PageText text;
                for (const auto& [field, value] : entry.at("text").items())
                    text.emplace(field, textOf(value));
                return text;
            }
        } catch (const std::exception& error) {
            // Malformed JSON, a missing key and bad hex all end here, so the caller sees one error
            // type that names both files.
            throw Error(path.string() + ": cannot read the text fields kept for " + kvbFile + ": " +
                        error.what());
        }
    }
    return std::nullopt;
}

}  // namespace kvb::tool
