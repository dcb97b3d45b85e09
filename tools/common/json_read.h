// Reading JSON input for the tools: one way to read a file, to parse it, and
// to name a place in it, so that every tool's refusals read alike:
//
//   PATH:LINE: PLACE: WHAT IS WRONG; WHAT TO DO
//
// The parser refuses a key given twice in one object (nlohmann-json keeps
// the last one without a word) and notes the line of every object and key.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kxjson {

using Json = nlohmann::ordered_json;

// A refusal: one line, already formatted with the file and the line.
struct JsonError {
    std::string message;
};

// Where the values of a document stand: the line of every object and every
// key, by its path ("messages[3]", "messages[3].severity"; the top object
// is ""). The first object at a path keeps its line.
struct Lines {
    std::map<std::string, int> at;
    // 0 when the path is unknown.
    int of(const std::string &path) const {
        auto it = at.find(path);
        return it == at.end() ? 0 : it->second;
    }
};

// "PATH:LINE: PLACE: WHY"; the line is left out when 0, the place when empty.
std::string diagnostic(const std::string &path, int line, const std::string &place, const std::string &why);

// What a refusal calls a JSON value of this type: "a string", "an array"...
const char *typeName(nlohmann::json::value_t type);

// The whole content of a file. A directory is refused with
// "PATH: a directory, not WANTED" (e.g. "a source file; name the .json
// files in it"); other failures with "PATH: cannot open: REASON" or
// "PATH: cannot read: REASON".
std::string readFile(const std::string &path, const std::string &wanted);

// Parses a document. Refusals: "PATH:LINE:COLUMN: malformed JSON: ..." and
// "PATH:LINE: PLACE: the field \"K\" is given twice in one object (also on
// line N); keep only one". `lines`, when given, receives the lines.
Json parse(const std::string &path, std::string_view text, Lines *lines = nullptr);

// readFile and parse.
Json parseFile(const std::string &path, const std::string &wanted, Lines *lines = nullptr);

}  // namespace kxjson
