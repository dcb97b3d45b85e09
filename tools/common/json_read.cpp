#include "json_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kxjson {
namespace {

// Set once, from the command line, before anything is read.
uint64_t gMaxInputSize = kDefaultMaxInputSize;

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

// The line of a byte offset. Offsets asked for in increasing order cost one
// pass over the text in all; an earlier one is counted from the start.
class LineCounter {
  public:
    explicit LineCounter(std::string_view text) : text_(text) {}
    int at(size_t offset) {
        offset = std::min(offset, text_.size());
        if (offset < offset_) return 1 + count(0, offset);
        line_ += count(offset_, offset);
        offset_ = offset;
        return 1 + line_;
    }

  private:
    int count(size_t from, size_t to) const {
        return static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(from),
                                           text_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    }
    std::string_view text_;
    size_t offset_ = 0;
    int line_ = 0;  // newlines before offset_
};

// Finds, as the parser reaches them, the byte offsets of the text's object
// and array starts and of its object keys. It reads only text the parser
// has accepted up to the token asked for, so a plain scan that skips strings
// meets the same tokens in the same order as the parser.
class TokenScanner {
  public:
    explicit TokenScanner(std::string_view text) : text_(text) {}
    // The offset of the next '{' or '[', or of the next string followed by
    // ':' (a key).
    size_t next() {
        for (size_t &i = pos_; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '{' || c == '[') return i++;
            if (c != '"') continue;
            const size_t start = i;
            for (++i; i < text_.size() && text_[i] != '"'; ++i)
                if (text_[i] == '\\') ++i;
            size_t j = i + 1;
            while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t' || text_[j] == '\n' || text_[j] == '\r'))
                ++j;
            if (j < text_.size() && text_[j] == ':') {
                pos_ = j + 1;
                return start;
            }
        }
        return text_.size();
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Thrown from the parser: a key given twice in one object.
struct DuplicateKey {
    std::string key;
    std::string place;  // JSON path of the object
    size_t first, second;  // byte offsets of the two keys
};

// Thrown from the parser: an object or array beyond kMaxDepth.
struct TooDeep {
    size_t offset;
};

// Builds the document as nlohmann's own parser does, and besides: refuses a
// key given twice and nesting beyond kMaxDepth, and notes the lines. The
// path of the value being read is one string that each frame extends and
// cuts back, and its hash is carried by the frame.
class Reader final : public nlohmann::json_sax<Json> {
  public:
    Reader(std::string_view text, Lines &lines) : tokens_(text), counter_(text), lines_(lines) {}

    Json root;
    bool failed = false;
    size_t errorByte = 0;
    std::string errorWhat;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t &) override { return value(v); }
    bool string(string_t &v) override { return value(v); }
    bool binary(binary_t &) override { return value(nullptr); }  // not in JSON text

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &k) override {
        const size_t at = tokens_.next();
        Frame &f = stack_.back();
        auto [it, fresh] = f.keys.emplace(k, at);
        if (!fresh) throw DuplicateKey{k, path_.substr(0, f.pathEnd), it->second, at};
        lines_.set(Lines::hash(f.pathEnd ? Lines::hash(f.hash, ".") : f.hash, k), counter_.at(at));
        pendingKey_ = k;
        // The members are unique already: append without ordered_map's
        // search through every member before.
        auto &members = static_cast<Json::object_t::Container &>(f.value->get_ref<Json::object_t &>());
        members.emplace_back(k, nullptr);
        member_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        failed = true;
        errorByte = position;
        errorWhat = ex.what();
        return false;
    }

  private:
    struct Frame {
        Json *value;
        size_t index = 0;    // arrays: the element being read
        size_t pathEnd = 0;  // the length of this value's path in path_
        uint64_t hash = Lines::kEmpty;  // of this value's path
        std::unordered_map<std::string, size_t> keys;  // objects: key to its offset
    };

    // Where the next value goes; its path is path_ cut at the frame's end
    // and extended by the returned segment.
    Json *place(Json &&v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame &f = stack_.back();
        if (f.value->is_array()) {
            auto &elements = f.value->get_ref<Json::array_t &>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    template <typename V>
    bool value(V &&v) {
        place(Json(std::forward<V>(v)));
        if (!stack_.empty() && stack_.back().value->is_array()) ++stack_.back().index;
        return true;
    }

    bool open(Json::value_t type) {
        const size_t at = tokens_.next();
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) throw TooDeep{at};
        Frame f;
        f.value = place(Json(type));
        if (!stack_.empty()) {
            const Frame &parent = stack_.back();
            path_.resize(parent.pathEnd);
            const size_t from = path_.size();
            if (parent.value->is_array()) {
                path_ += "[" + std::to_string(parent.index) + "]";
            } else {
                if (parent.pathEnd) path_ += '.';
                path_ += pendingKey_;
            }
            f.pathEnd = path_.size();
            f.hash = Lines::hash(parent.hash, std::string_view(path_).substr(from));
        }
        if (type == Json::value_t::object) lines_.keep(f.hash, counter_.at(at));
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (!stack_.empty()) {
            path_.resize(stack_.back().pathEnd);
            if (stack_.back().value->is_array()) ++stack_.back().index;
        }
        return true;
    }

    TokenScanner tokens_;
    LineCounter counter_;
    Lines &lines_;
    std::vector<Frame> stack_;
    std::string path_;
    std::string pendingKey_;  // the key whose value comes next
    Json *member_ = nullptr;  // where that value goes
};

}  // namespace

uint64_t maxInputSize() { return gMaxInputSize; }
void setMaxInputSize(uint64_t bytes) { gMaxInputSize = bytes; }

bool parseSize(std::string_view text, uint64_t &bytes) {
    if (text.empty()) return false;
    unsigned shift = 0;
    switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    default: break;
    }
    if (shift) text.remove_suffix(1);
    if (text.empty() || text.size() > 19) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > (uint64_t(1) << (62 - shift))) return false;
    bytes = n << shift;
    return true;
}

std::string tooLarge(const std::string &path) {
    return path + ": larger than the input limit of " + std::to_string(maxInputSize()) +
           " bytes; a larger file needs --max-input-size BYTES";
}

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
    // "-" is standard input, read as a pipe is (and left open).
    const bool input = path == "-";
    int fd = input ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    const uint64_t limit = maxInputSize();
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        throw JsonError{tooLarge(path)};
    }
    std::string text;
    if (S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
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
        // A device, a pipe or a growing file: refused once past the limit.
        if (text.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            throw JsonError{tooLarge(path)};
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

Json parse(const std::string &path, std::string_view text, Lines *out) {
    Lines scratch;
    Reader reader(text, out ? *out : scratch);
    try {
        Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const DuplicateKey &d) {
        LineCounter lines(text);
        const int first = lines.at(d.first);
        throw JsonError{diagnostic(path, lines.at(d.second), d.place,
                                   "the field \"" + d.key + "\" is given twice in one object (also on line " +
                                       std::to_string(first) + "); keep only one")};
    } catch (const TooDeep &t) {
        throw JsonError{diagnostic(path, LineCounter(text).at(t.offset), "",
                                   "objects and arrays nested more than " + std::to_string(kMaxDepth) +
                                       " deep; a registry or a source needs a few levels")};
    }
    if (reader.failed) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
        std::string why = reader.errorWhat;
        auto colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
        throw JsonError{path + ":" + lineAndColumn(text, reader.errorByte) + ": malformed JSON: " + why};
    }
    return std::move(reader.root);
}

Json parseFile(const std::string &path, const std::string &wanted, Lines *lines) {
    return parse(path, readFile(path, wanted), lines);
}

}  // namespace kxjson
