#include "json_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace kxjson {
namespace {

// Set once, from the command line, before anything is read.
uint64_t gMaxInputSize = kDefaultMaxInputSize;

// Where the parser takes its bytes from: a text in memory, or a file read in
// blocks of 64 KiB up to the input limit. It counts lines as it hands the
// bytes over, so that the parser's callbacks know the line of the token they
// were called for: a key's closing quote or an object's opening brace is the
// last byte read when its callback runs.
class Input {
  public:
    explicit Input(std::string_view text) : data_(text.data()), size_(text.size()) {}
    Input(int fd, const std::string &path) : fd_(fd), path_(&path), block_(65536) {}

    bool atEnd() {
        if (pos_ < size_) return false;
        if (fd_ < 0) return true;
        refill();
        return pos_ >= size_;
    }
    char current() const { return data_[pos_]; }
    void advance() {
        prev_ = last_;
        last_ = {line_, column_};
        if (data_[pos_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++pos_;
        ++consumed_;
    }
    // The line of the last byte read.
    int line() const { return static_cast<int>(last_.line); }
    // "LINE:COLUMN" of the byte the parser counts as its position: the
    // number of bytes it has taken, which is one less than read while it
    // has put one back, and one more at the end of the input (the place
    // after the last byte).
    std::string lineAndColumn(size_t byte) const {
        const Place next{line_, column_};
        const Place p = byte == 0 ? Place{} : byte > consumed_ ? next : byte + 1 == consumed_ ? prev_ : last_;
        return std::to_string(p.line) + ":" + std::to_string(p.column);
    }

    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char *;
        using reference = const char &;
        explicit Iterator(Input *in) : in_(in) {}
        char operator*() const { return in_->current(); }
        Iterator &operator++() {
            in_->advance();
            return *this;
        }
        // Only ever compared with the end.
        bool operator==(const Iterator &) const { return in_->atEnd(); }
        bool operator!=(const Iterator &other) const { return !(*this == other); }

      private:
        Input *in_;
    };

  private:
    struct Place {
        uint64_t line = 1, column = 1;
    };
    void refill() {
        while (true) {
            const ssize_t n = ::read(fd_, block_.data(), block_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw JsonError{*path_ + ": cannot read: " + std::strerror(errno)};
            // A device, a pipe or a growing file: refused once past the limit.
            if (total_ + static_cast<uint64_t>(n) > maxInputSize()) throw JsonError{tooLarge(*path_)};
            total_ += static_cast<uint64_t>(n);
            data_ = block_.data();
            size_ = static_cast<size_t>(n);
            pos_ = 0;
            if (n == 0) fd_ = -1;
            return;
        }
    }

    const char *data_ = nullptr;
    size_t size_ = 0, pos_ = 0;
    int fd_ = -1;
    const std::string *path_ = nullptr;
    std::vector<char> block_;
    uint64_t total_ = 0;
    size_t consumed_ = 0;
    uint64_t line_ = 1, column_ = 1;  // of the next byte
    Place last_, prev_;          // of the last two bytes read
};

// Thrown from the parser: a key given twice in one object.
struct DuplicateKey {
    std::string key;
    std::string place;  // JSON path of the object
    int first, second;  // lines of the two keys
};

// Thrown from the parser: an object or array beyond kMaxDepth.
struct TooDeep {
    int line;
};

// Builds the document as nlohmann's own parser does, and besides: refuses a
// key given twice and nesting beyond kMaxDepth, notes the lines, and hands
// the elements of streamed containers over one by one. The path of the value
// being read is one string that each frame extends and cuts back, and its
// hash is carried by the frame.
class Reader final : public nlohmann::json_sax<Json> {
  public:
    Reader(Input &input, Lines &lines, const Streaming *streaming)
        : input_(input), lines_(lines), streaming_(streaming) {}

    Json root;
    bool failed = false;
    size_t errorByte = 0;
    std::string errorWhat;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t &) override { return value(v); }
    bool string(string_t &v) override { return value(std::move(v)); }
    bool binary(binary_t &) override { return value(nullptr); }  // not in JSON text

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &k) override {
        const int line = input_.line();
        Frame &f = stack_.back();
        auto [it, fresh] = f.keys.emplace(k, line);
        if (!fresh) throw DuplicateKey{k, path_.substr(0, f.pathEnd), it->second, line};
        lines().set(Lines::hash(f.pathEnd ? Lines::hash(f.hash, ".") : f.hash, k), line);
        pendingKey_ = k;
        if (f.streamed) {
            elementKey_ = k;
            member_ = &element_;
            return true;
        }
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
        bool streamed = false;  // its elements are handed over, not kept
        std::unordered_map<std::string, int> keys;  // objects: key to its line
    };

    // The lines of a streamed element go to a table of its own, emptied
    // once the element is handed over.
    Lines &lines() { return inElement() ? elementLines_ : lines_; }
    bool inElement() const { return stack_.size() >= 2 && stack_[1].streamed; }

    // Where the next value goes; its path is path_ cut at the frame's end
    // and extended by the returned segment.
    Json *place(Json &&v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame &f = stack_.back();
        if (f.streamed) {
            element_ = std::move(v);
            return &element_;
        }
        if (f.value->is_array()) {
            auto &elements = f.value->get_ref<Json::array_t &>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    // The element just read, to the streaming's receiver.
    void handOver() {
        const Frame &f = stack_.back();
        if (!f.value->is_object()) elementKey_.clear();
        streaming_->each(Element{streamedName_, elementKey_, f.index, element_, elementLines_});
        element_ = nullptr;
        elementLines_ = Lines();
    }

    template <typename V>
    bool value(V &&v) {
        place(Json(std::forward<V>(v)));
        if (!stack_.empty() && stack_.back().streamed) handOver();
        if (!stack_.empty() && stack_.back().value->is_array()) ++stack_.back().index;
        return true;
    }

    bool open(Json::value_t type) {
        const int line = input_.line();
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) throw TooDeep{line};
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
            // A member of the top object that is read element by element.
            if (stack_.size() == 1 && streaming_ && type == streaming_->type && root.is_object())
                for (const std::string &name : streaming_->containers)
                    if (name == pendingKey_) {
                        f.streamed = true;
                        streamedName_ = name;
                    }
        }
        if (type == Json::value_t::object) lines().keep(f.hash, line);
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (!stack_.empty()) {
            path_.resize(stack_.back().pathEnd);
            if (stack_.back().streamed) handOver();
            if (stack_.back().value->is_array()) ++stack_.back().index;
        }
        return true;
    }

    Input &input_;
    Lines &lines_;
    const Streaming *streaming_;
    std::vector<Frame> stack_;
    std::string path_;
    std::string pendingKey_;  // the key whose value comes next
    Json *member_ = nullptr;  // where that value goes
    Json element_;            // the streamed element being read
    std::string elementKey_;  // its key, in an object
    Lines elementLines_;      // its lines
    std::string streamedName_;
};

Json parseInput(const std::string &path, Input &input, Lines *out, const Streaming *streaming) {
    Lines scratch;
    Reader reader(input, out ? *out : scratch, streaming);
    try {
        Json::sax_parse(Input::Iterator(&input), Input::Iterator(&input), &reader);
    } catch (const DuplicateKey &d) {
        throw JsonError{diagnostic(path, d.second, d.place,
                                   "the field \"" + d.key + "\" is given twice in one object (also on line " +
                                       std::to_string(d.first) + "); keep only one")};
    } catch (const TooDeep &t) {
        throw JsonError{diagnostic(path, t.line, "",
                                   "objects and arrays nested more than " + std::to_string(kMaxDepth) +
                                       " deep; a registry or a source needs a few levels")};
    }
    if (reader.failed) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
        std::string why = reader.errorWhat;
        auto colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
        throw JsonError{printable(path + ":" + input.lineAndColumn(reader.errorByte) + ": malformed JSON: " + why)};
    }
    return std::move(reader.root);
}

// Opens a file to read with readFile's refusals; the caller closes it.
int openChecked(const std::string &path, const std::string &wanted) {
    // "-" is standard input, read as a pipe is (the process's own descriptor
    // stays open).
    int fd = path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxInputSize()) {
        ::close(fd);
        throw JsonError{tooLarge(path)};
    }
    return fd;
}

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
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
    return printable(path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + (place.empty() ? "" : place + ": ") + why);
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

std::string printable(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned code = 0x100;  // none
        if (c < 0x20 || c == 0x7F) code = c;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            code = static_cast<unsigned char>(text[++i]);
        if (code == 0x100) {
            out += static_cast<char>(c);
            continue;
        }
        switch (code) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 15];
        }
    }
    return out;
}

void appendDump(std::string &out, const Json &v, int step, size_t indent, bool replace) {
    const std::string text =
        v.dump(step, ' ', false, replace ? Json::error_handler_t::replace : Json::error_handler_t::strict);
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.append(text, from, nl + 1 - from);
        out.append(indent, ' ');
        from = nl + 1;
    }
    out.append(text, from, std::string::npos);
}

void reserveRoom(std::string &text, size_t bytes) {
    try {
        text.reserve(bytes);
    } catch (const std::exception &) {
        // Room as the text grows.
    }
}

void checkReadable(const std::string &path, const std::string &wanted) { ::close(openChecked(path, wanted)); }

std::string readFile(const std::string &path, const std::string &wanted) {
    const Closer fd{openChecked(path, wanted)};
    const uint64_t limit = maxInputSize();
    std::string text;
    struct stat st;
    if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw JsonError{path + ": cannot read: " + std::strerror(errno)};
        if (n == 0) break;
        // A device, a pipe or a growing file: refused once past the limit.
        if (text.size() + static_cast<size_t>(n) > limit) throw JsonError{tooLarge(path)};
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

Json parse(const std::string &path, std::string_view text, Lines *out, const Streaming *streaming) {
    Input input(text);
    return parseInput(path, input, out, streaming);
}

Json parseFile(const std::string &path, const std::string &wanted, Lines *lines, const Streaming *streaming) {
    const Closer fd{openChecked(path, wanted)};
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A device or a pipe is read whole up to the limit first, so that
        // one that never ends (/dev/zero) is refused at the limit.
        const std::string text = readFile(path, wanted);
        return parse(path, text, lines, streaming);
    }
    Input input(fd.fd, path);
    return parseInput(path, input, lines, streaming);
}

}  // namespace kxjson
