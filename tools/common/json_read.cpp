#include "json_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kxjson {
namespace {

std::string lineAndColumn(std::string_view text, size_t byte) {
    // nlohmann counts the byte it stopped at from 1.
    size_t upTo = std::min(byte > 0 ? byte - 1 : 0, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < upTo; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

// The byte offsets of a JSON text's object starts and of its object keys,
// in text order. Only read for a text that parsed up to the place asked
// about, so a plain scan that skips strings finds the same tokens as the
// parser.
struct TokenOffsets {
    std::vector<size_t> objects;
    std::vector<size_t> keys;
};

TokenOffsets scanTokens(std::string_view text) {
    TokenOffsets t;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            t.objects.push_back(i);
        } else if (c == '"') {
            const size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
            if (j < text.size() && text[j] == ':') t.keys.push_back(start);
        }
    }
    return t;
}

int lineAt(std::string_view text, size_t offset) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(offset, text.size())), '\n'));
}

// Thrown from the parser callback: a key given twice in one object.
struct DuplicateKey {
    std::string key;
    std::string place;  // JSON path of the object
    size_t first, second;  // byte offsets of the two keys
};

}  // namespace

std::string diagnostic(const std::string &path, int line, const std::string &place, const std::string &why) {
    return path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + (place.empty() ? "" : place + ": ") + why;
}

const char *typeName(nlohmann::json::value_t type) {
    using T = nlohmann::json::value_t;
    switch (type) {
    case T::null: return "null";
    case T::boolean: return "a boolean";
    case T::string: return "a string";
    case T::array: return "an array";
    case T::object: return "an object";
    case T::number_float: return "a fractional number";
    default: return "a number";
    }
}

std::string readFile(const std::string &path, const std::string &wanted) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw JsonError{path + ": cannot open: " + std::strerror(errno)};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw JsonError{path + ": cannot read: " + std::strerror(e)};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw JsonError{path + ": a directory, not " + wanted};
    }
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw JsonError{path + ": cannot read: " + std::strerror(e)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

Json parse(const std::string &path, std::string_view text, Lines *out) {
    Lines scratch;
    Lines &lines = out ? *out : scratch;
    struct Frame {
        bool array = false;
        size_t index = 0;  // arrays: the element being read
        std::string path;
        std::map<std::string, size_t> keys;  // objects: key to its offset
    };
    const TokenOffsets tokens = scanTokens(text);
    std::vector<Frame> stack;
    size_t objects = 0, keys = 0;
    std::string pendingKey;  // the key whose value comes next
    auto childPath = [&]() {
        if (stack.empty()) return std::string();
        const Frame &f = stack.back();
        if (f.array) return f.path + "[" + std::to_string(f.index) + "]";
        return f.path.empty() ? pendingKey : f.path + "." + pendingKey;
    };
    auto endOfValue = [&]() {
        if (!stack.empty() && stack.back().array) ++stack.back().index;
    };
    Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: {
            Frame f;
            f.path = childPath();
            const size_t at = objects < tokens.objects.size() ? tokens.objects[objects] : text.size();
            ++objects;
            if (!lines.at.count(f.path)) lines.at[f.path] = lineAt(text, at);
            stack.push_back(std::move(f));
            break;
        }
        case Json::parse_event_t::array_start: {
            Frame f;
            f.array = true;
            f.path = childPath();
            stack.push_back(std::move(f));
            break;
        }
        case Json::parse_event_t::key: {
            const size_t at = keys < tokens.keys.size() ? tokens.keys[keys] : text.size();
            ++keys;
            pendingKey = parsed.get<std::string>();
            Frame &f = stack.back();
            auto [it, fresh] = f.keys.emplace(pendingKey, at);
            if (!fresh) throw DuplicateKey{pendingKey, f.path, it->second, at};
            lines.at[f.path.empty() ? pendingKey : f.path + "." + pendingKey] = lineAt(text, at);
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            stack.pop_back();
            endOfValue();
            break;
        case Json::parse_event_t::value:
            endOfValue();
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), cb);
    } catch (const Json::parse_error &e) {
        std::string why = e.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
        auto colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
        throw JsonError{path + ":" + lineAndColumn(text, e.byte) + ": malformed JSON: " + why};
    } catch (const DuplicateKey &d) {
        throw JsonError{diagnostic(path, lineAt(text, d.second), d.place,
                                   "the field \"" + d.key + "\" is given twice in one object (also on line " +
                                       std::to_string(lineAt(text, d.first)) + "); keep only one")};
    }
}

Json parseFile(const std::string &path, const std::string &wanted, Lines *lines) {
    return parse(path, readFile(path, wanted), lines);
}

}  // namespace kxjson
