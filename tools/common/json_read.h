// Reading JSON input for the tools: one way to read a file, to parse it, and
// to name a place in it, so that every tool's refusals read alike:
//
//   PATH:LINE: PLACE: WHAT IS WRONG; WHAT TO DO
//
// The parser refuses a key given twice in one object (nlohmann-json keeps
// the last one without a word) and notes the line of every object and key.
//
// Reading is bounded and linear in the input: a file larger than the input
// limit is refused before it is read whole (a device such as /dev/zero at the
// limit), objects and arrays nest at most kMaxDepth levels, and lines are
// counted in one pass over the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kxjson {

using Json = nlohmann::ordered_json;

// A refusal: one line, already formatted with the file and the line.
struct JsonError {
    std::string message;
};

// How deep objects and arrays may nest in any input of the tools. Registry
// sources and Redfish registries nest fewer than ten levels.
inline constexpr int kMaxDepth = 64;

// The largest input file a tool reads unless told otherwise: every published
// registry is a few hundred kilobytes, the largest known ones tens of
// megabytes.
inline constexpr uint64_t kDefaultMaxInputSize = uint64_t(256) << 20;

// The input limit of this process (readFile and every other reader of
// outside files); msgreg's --max-input-size sets it before anything is read.
uint64_t maxInputSize();
void setMaxInputSize(uint64_t bytes);

// "1048576", "64K", "256M", "1G" (binary multiples) to a number of bytes;
// false for anything else, 0 and more than 2^62 included.
bool parseSize(std::string_view text, uint64_t &bytes);

// "PATH: larger than the input limit of N bytes; ...": the refusal of a file
// over the limit, for every reader.
std::string tooLarge(const std::string &path);

// Where the values of a document stand: the line of every object and every
// key, by its path ("messages[3]", "messages[3].severity"; the top object
// is ""). The first object at a path keeps its line. Paths are kept as
// 64-bit hashes, built from the parent's as the parser goes, so that the
// table grows with the number of keys and not with their depth; two paths of
// one document with the same hash would at worst share a line number.
class Lines {
  public:
    // 0 when the path is unknown.
    int of(std::string_view path) const {
        auto it = at_.find(hash(kEmpty, path));
        return it == at_.end() ? 0 : it->second;
    }

    // The hash of the path `parent` followed by `more`.
    static uint64_t hash(uint64_t parent, std::string_view more) {
        for (unsigned char c : more) parent = (parent ^ c) * 0x100000001B3ull;
        return parent;
    }
    static constexpr uint64_t kEmpty = 0xCBF29CE484222325ull;  // the hash of ""

    void keep(uint64_t path, int line) { at_.emplace(path, line); }  // the first stays
    void set(uint64_t path, int line) { at_[path] = line; }          // the last stays

  private:
    std::unordered_map<uint64_t, int> at_;
};

// "PATH:LINE: PLACE: WHY"; the line is left out when 0, the place when empty.
// Control characters of the input it quotes are escaped (see printable).
std::string diagnostic(const std::string &path, int line, const std::string &place, const std::string &why);

// A text that may quote input, made safe to print as one line: control
// characters (below U+0020, U+007F, and U+0080 to U+009F in UTF-8) are
// written as JSON escapes ("\n", "\u001b"), so that a key holding a newline
// cannot start a line of its own on the terminal. Other bytes are kept.
std::string printable(std::string_view text);

// Appends the text of v.dump(step) as it stands at `indent` spaces inside a
// larger document (the dump's own nesting only adds to it), so that a large
// document can be written one member at a time and read the same as if it
// had been dumped whole. `replace`: invalid UTF-8 is replaced, not refused.
void appendDump(std::string &out, const Json &v, int step, size_t indent, bool replace = false);

// Reserves room for a text about to be written whole (see appendDump): its
// pages cost nothing until written. Where the address space has no such
// room (a 32-bit process and a large estimate) the text grows as it would
// without it.
void reserveRoom(std::string &text, size_t bytes);

// What a refusal calls a JSON value of this type: "a string", "an array"...
const char *typeName(nlohmann::json::value_t type);

// The whole content of a file. A directory is refused with
// "PATH: a directory, not WANTED" (e.g. "a source file; name the .json
// files in it"); a file over the input limit with tooLarge(PATH); other
// failures with "PATH: cannot open: REASON" or "PATH: cannot read: REASON".
// The path "-" is standard input.
std::string readFile(const std::string &path, const std::string &wanted);

// Members of the top object that are read one element at a time instead of
// being kept in the document: each element of the member named in
// `containers` (an object's members, or an array's elements, when the member
// is of type `type`) is handed to `each` as soon as it is read, with the
// lines of its own values, and the document keeps the container empty.
// Memory then grows with the largest element, not with the document.
struct Element {
    const std::string &container;  // "Messages"
    const std::string &key;        // the member's key (objects), else empty
    size_t index;                  // the element's position in the container
    Json &value;                   // may be moved from
    const Lines &lines;            // paths as in the whole document ("Messages.A.Message")
};
struct Streaming {
    std::vector<std::string> containers;
    Json::value_t type = Json::value_t::array;
    std::function<void(const Element &)> each;
};

// Parses a document. Refusals: "PATH:LINE:COLUMN: malformed JSON: ...",
// "PATH:LINE: PLACE: the field \"K\" is given twice in one object (also on
// line N); keep only one" and "PATH:LINE: objects and arrays nested more than
// 64 deep; ...". `lines`, when given, receives the lines.
Json parse(const std::string &path, std::string_view text, Lines *lines = nullptr,
           const Streaming *streaming = nullptr);

// The checks readFile makes before it reads (open, a directory, the size of a
// regular file), with its refusals.
void checkReadable(const std::string &path, const std::string &wanted);

// readFile and parse, without holding the text: the file is read in blocks
// as the parser goes, with readFile's refusals and limit.
Json parseFile(const std::string &path, const std::string &wanted, Lines *lines = nullptr,
               const Streaming *streaming = nullptr);

}  // namespace kxjson
