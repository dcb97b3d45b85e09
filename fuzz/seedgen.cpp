// Writes the seed corpora of the fuzz targets: small well-formed inputs built
// with the registry writer and the cache image builder, from which the
// fuzzers start. Usage: kxfuzz_seedgen <corpus-dir>  (writes <dir>/<target>/<seed>)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cacheimage.h"
#include "frames.h"
#include "regwriter.h"

using kxfuzz::Bytes;
using kxreg::Item;
using kxreg::Record;

namespace {

// Root of the corpus tree. It is set once in main before the seed functions run, because put
// builds each path from it.
std::string gOut;

// Both mkdir results are ignored, so directories left by an earlier run are no obstacle. Only the
// last level of gOut is created: if its parent is missing, the write below fails and the program
// ends with status 1. Two seeds of one target need different names, or they share a path.
void put(const char *target, const char *name, const Bytes &bytes) {
    const std::string dir = gOut + "/" + target;
    mkdir(gOut.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    if (!kxreg::writeFile(dir + "/" + name, bytes)) {
        std::perror(name);
        std::exit(1);
    }
}

// Items keep the order given here, repeated types included, and the key is not checked against
// them. The callers rely on this for records with two type 3 items or with a type 1 text that does
// not give the key.
Record record(uint32_t key, uint8_t mrtype, std::initializer_list<std::pair<uint8_t, const char *>> items) {
    Record r;
    r.key = key;
    r.mrtype = mrtype;
    for (const auto &[type, text] : items) r.items.push_back(Item::text(type, text));
    return r;
}

// DSK0001 has one item of each type 1 to 8, so each text field of MRContent has a source. NET0002
// lacks a type 1 item and carries a type 9 one, and FAN0003 repeats type 3.
Bytes messages() {
    kxreg::FileSpec s;
    s.dbtype = kxreg::kDbMessages;
    s.records = {
        record(kxreg::crc32("DSK0001"), 1,
               {{1, "DSK0001"}, {2, "Replace the disk."}, {3, "Disk ~~1~ failed on ~~2~"}, {4, "r1"},
                {5, "storage"}, {6, "The disk stopped answering."}, {7, "led"}, {8, "chassis"}}),
        record(kxreg::crc32("NET0002"), 1, {{3, "~~2~~1~ and 50~60 ~~0~"}, {9, "unknown type"}}),
        record(kxreg::crc32("FAN0003"), 1, {{3, "first"}, {3, "second"}}),
    };
    return kxreg::buildImageOrDie(s);
}

// Messages that keep their identifiers after their items (where no lookup
// reads them), as the compiler writes those it does not store as items.
Bytes messagesWithKeptIdentifiers() {
    kxreg::FileSpec s;
    s.dbtype = kxreg::kDbMessages;
    s.records = {
        record(kxreg::crc32("Base.PropertyValueOutOfRange"), 1, {{3, "The value ~~1~ is out of range."}}),
        record(kxreg::crc32("DSK0001"), 1, {{1, "DSK0001"}, {3, "Disk ~~1~ failed"}}),
        record(kxreg::crc32("KEYONLY"), 1, {{1, "another text"}, {3, "keyed"}}),
    };
    // The tails are set by position, so reordering the records above moves them to the wrong ones.
    // Record 0 has no type 1 item, so only this identifier ties it to its key. Record 2 has a type
    // 1 text whose checksum is not its key.
    s.records[0].tail = kxreg::Tail::identifier;
    s.records[0].identifier = "Base.PropertyValueOutOfRange";
    s.records[2].tail = kxreg::Tail::unknown;
    return kxreg::buildImageOrDie(s);
}

// Messages that keep a NumberOfArgs their texts do not show after their
// items: alone, after a kept identifier, after "not known".
Bytes messagesWithKeptCounts() {
    kxreg::FileSpec s;
    s.dbtype = kxreg::kDbMessages;
    s.records = {
        record(kxreg::crc32("Environmental.ValvePositionChanged"), 1, {{3, "Valve ~~1~ moved."}}),
        record(kxreg::crc32("DSK0001"), 1, {{1, "DSK0001"}, {3, "Disk ~~1~ failed"}}),
        record(kxreg::crc32("KEYONLY"), 1, {{1, "another text"}, {3, "keyed"}}),
    };
    s.records[0].tail = kxreg::Tail::identifier;
    s.records[0].identifier = "Environmental.ValvePositionChanged";
    // Each count disagrees with its text: 2 where "Valve ~~1~ moved." shows one placeholder, then
    // 3 against one, then 1 against none.
    s.records[0].numberOfArgs = 2;
    s.records[1].numberOfArgs = 3;
    s.records[2].tail = kxreg::Tail::unknown;
    s.records[2].numberOfArgs = 1;
    return kxreg::buildImageOrDie(s);
}

// The descriptions also serve the conversion to numbers: "42" and "-7" are plain decimals, "0x1F"
// has a hexadecimal prefix, and "99999999999" exceeds a signed 32-bit number in base 10 and in
// base 16 alike. The network record puts its description before its identifier.
Bytes stringMap() {
    kxreg::FileSpec s;
    s.dbtype = kxreg::kDbStringMap;
    s.records = {
        record(kxreg::crc32("storage"), 3, {{1, "storage"}, {2, "Storage"}}),
        record(kxreg::crc32("network"), 3, {{2, "Network"}, {1, "network"}}),
        record(kxreg::crc32("r1"), 4, {{1, "r1"}, {2, "42"}}),
        record(kxreg::crc32("led"), 9, {{1, "led"}, {2, "0x1F"}}),
        record(kxreg::crc32("chassis"), 10, {{1, "chassis"}, {2, "-7"}, {5, "extra"}}),
        record(kxreg::crc32("huge"), 4, {{1, "huge"}, {2, "99999999999"}}),
    };
    return kxreg::buildImageOrDie(s);
}

// The arguments of numericKey are type, context and number. Record 8 has no type 2 item, so it can
// be found but has no description to give.
Bytes numericMap() {
    kxreg::FileSpec s;
    s.dbtype = kxreg::kDbNumericMap;
    s.records = {
        record(kxreg::numericKey(2, 0, 7), 2, {{1, "7"}, {2, "Hardware"}}),
        record(kxreg::numericKey(2, 0, 8), 2, {{1, "8"}}),
        record(kxreg::numericKey(5, 0, 3), 5, {{1, "3"}, {2, "Critical"}}),
        record(kxreg::numericKey(6, 4, 258), 6, {{1, "258"}, {2, "Fan"}}),
    };
    return kxreg::buildImageOrDie(s);
}

Bytes emptyFile(uint32_t dbtype) {
    kxreg::FileSpec s;
    s.dbtype = dbtype;
    return kxreg::buildImageOrDie(s);
}

// Marks the list as present even when it holds no texts. The lookup and substitute targets pass a
// null argument list when present is false, which copies the text unchanged.
kxfuzz::Args args(std::initializer_list<const char *> texts) {
    kxfuzz::Args a;
    a.present = true;
    for (const char *t : texts) a.texts.push_back(t);
    return a;
}

void fileParseSeeds() {
    Bytes m = messages();
    // Only the last byte goes, so the header and the start of the image stay the same as in the
    // messages seed.
    Bytes shortFile(m.begin(), m.end() - 1);
    const struct {
        const char *name;
        Bytes image;
    } files[] = {{"messages", m},
                 {"stringmap", stringMap()},
                 {"numericmap", numericMap()},
                 {"empty", emptyFile(0)},
                 {"no-final-byte", shortFile},
                 {"messages-kept-identifiers", messagesWithKeptIdentifiers()},
                 {"messages-kept-counts", messagesWithKeptCounts()}};
    for (const auto &f : files) {
        Bytes in{0x07};  // every callback, and the total size
        in.insert(in.end(), f.image.begin(), f.image.end());
        put("file_parse", f.name, in);
    }
    Bytes stop{0x81};  // the record callback ends the walk at entry 1
    stop.insert(stop.end(), m.begin(), m.end());
    put("file_parse", "stop-at-1", stop);
}

// One frame is changed step by step, so a field keeps its value for later seeds until it is set
// again or the frame is reset.
void lookupSeeds() {
    kxfuzz::LookupFrame f;
    f.locale = 0;
    f.bufferSize = 512;
    f.id = "DSK0001";
    f.args = args({"sda", "node7"});
    f.image = messages();
    // The bits choose the message text and both content records. A value of 0 would not mean none:
    // the target then runs every lookup.
    f.operations = 1 | 2 | 4;
    put("lookup", "message", f.encode());
    {
        // A copy, so that the image and identifier set here do not reach the short-buffer seed,
        // which still needs messages().
        kxfuzz::LookupFrame kept = f;
        kept.id = "Base.PropertyValueOutOfRange";
        kept.image = messagesWithKeptIdentifiers();
        put("lookup", "message-kept-identifier", kept.encode());
        kept.id = "Environmental.ValvePositionChanged";
        kept.image = messagesWithKeptCounts();
        put("lookup", "message-kept-count", kept.encode());
    }
    f.id = "NET0002";
    // By the rule in substitute_fuzz.cpp, a piece that does not fit empties the buffer and copying
    // goes on. With 12 bytes, "node7~1~" fits, " and 50~" would need 17 and clears it, and the
    // rest leaves "60 ~~0~".
    f.bufferSize = 12;
    f.locale = 7;  // unknown: the default locale serves
    put("lookup", "message-short-buffer", f.encode());

    f = {};
    f.bufferSize = 64;
    f.image = stringMap();
    f.operations = 8 | 16;
    const struct {
        const char *id;
        uint8_t selector;
    } strings[] = {{"storage", 0}, {"r1", 1}, {"led", 2}, {"chassis", 3}, {"huge", 1}};
    // The selector is an index into kStringTypes of lookup_fuzz.cpp and must give the record's own
    // type: 0 is type 3, 1 is 4, 2 is 9 and 3 is 10. Reordering that table makes these lookups
    // miss.
    for (const auto &s : strings) {
        f.id = s.id;
        f.selector = s.selector;
        put("lookup", (std::string("string-") + s.id).c_str(), f.encode());
    }

    f = {};
    f.bufferSize = 64;
    f.image = numericMap();
    f.operations = 32;
    f.number = 7;
    f.selector = 0 << 3;
    put("lookup", "numeric-cat", f.encode());
    f.number = 258;
    f.context = 4;
    // The target reads the numeric type from selector >> 3, so 2 << 3 picks entry 2 of
    // kNumericTypes, the context code. With context 4 and number 258 this reaches the "Fan"
    // record.
    f.selector = 2 << 3;
    put("lookup", "numeric-ctxcode", f.encode());
}

// Each mrtype has to belong to the database of its image: 3 and 4 to the string map, 2 and 5 to
// the numeric map, 1 to the messages.
void enumerationSeeds() {
    const struct {
        const char *name;
        uint8_t mrtype;
        Bytes image;
    } seeds[] = {{"subcat", 3, stringMap()},  {"revnumstr", 4, stringMap()}, {"cat", 2, numericMap()},
                 {"severity", 5, numericMap()}, {"messages", 1, messages()},  {"empty", 3, emptyFile(1)}};
    for (const auto &s : seeds) {
        kxfuzz::EnumerationFrame f;
        f.mrtype = s.mrtype;
        f.image = s.image;
        put("enumeration", s.name, f.encode());
    }
}

// With "sda" and "node7", the reference in substitute_fuzz.cpp turns "~~3~ of ~~2~" into "NULL of
// node7". In "~~2~~1~" the closing delimiter is used up, which gives "node7~1~", but after a
// number of 0 it may open the next placeholder, so "~~x~~1~" gives "~~xsda". At most three
// characters are read as the number: "~~1234~" is 123 and gives "NULL".
void substituteSeeds() {
    const struct {
        const char *name;
        const char *text;
        uint16_t bufferSize;
        bool withArgs;
    } seeds[] = {
        {"two-args", "Disk ~~1~ failed on ~~2~", 512, true},
        {"missing-arg", "~~3~ of ~~2~", 512, true},
        {"adjacent", "~~2~~1~", 512, true},
        {"zero-and-lone", "50~60 ~~0~ ~~x~~1~ ~~~", 512, true},
        {"three-digits", "~~01~ ~~1234~ ~~-1~", 512, true},
        {"unclosed", "abc ~~1 end", 512, true},
        {"no-args", "Disk ~~1~ failed", 512, false},
        {"tight", "Disk ~~1~ failed on ~~2~", 9, true},
        {"zero-size", "Disk ~~1~", 0, true},
    };
    // In the tight seed "Disk sda" and its final zero fill the 9 bytes exactly. " failed on " then
    // empties the buffer, and "node7" is what remains.
    for (const auto &s : seeds) {
        kxfuzz::SubstituteFrame f;
        f.text = s.text;
        f.bufferSize = s.bufferSize;
        if (s.withArgs) f.args = args({"sda", "node7"});
        put("substitute", s.name, f.encode());
    }
    kxfuzz::SubstituteFrame f;
    // The target writes this delimiter into the image it builds, so the text has to use the same
    // one. The result is "load 93 of 100".
    f.delimiter = '%';
    f.text = "load %%1% of %%2%";
    f.bufferSize = 40;
    f.args = args({"93", "100"});
    put("substitute", "percent-delimiter", f.encode());
}

// English segment with all three files, a French non-English segment, and a
// control segment with "fr" loaded and the index blobs of "zh" and "de".
struct Segments {
    // The three images are declared first because the constructor passes their addresses to the
    // segment builders. The order messages, string map, numeric map follows the dbtype values 0,
    // 1, 2.
    Bytes m = messages(), s = stringMap(), n = numericMap();
    Bytes english, nonEnglish, control;
    Segments() {
        english = kxcache::buildFullSegment("MRC2", {&m, &s, &n});
        nonEnglish = kxcache::buildFullSegment("MRC3", {&m, &s, &n});
        kxcache::ControlSpec c;
        c.loadedLocaleIndex = 2;
        c.counters = {4, 0, 65535, 0, 0};
        // The slot is the locale index less one, as English has none here: slot 0 is "zh" (index
        // 1) and slot 2 is "de" (index 3). Slot 1, "fr", stays unset because that locale is the
        // loaded one.
        c.files[0] = {&m, &s, &n};
        c.files[2] = {&m, &s, &n};
        control = kxcache::buildControlSegment(c);
    }
};

// All seeds share the segments and the steps and differ only in locale and database, so each
// starts from another source: the English image, the loaded one, an index blob, or nothing for
// "ja" (index 4).
void cacheSeeds() {
    Segments seg;
    const std::vector<kxfuzz::Step> script = {
        {0, 16, 0}, {1, 16, 0}, {0, 8, 0}, {1, 4, 1}, {1, 0, 2}, {0, 1, 0}, {1, 20, 0}, {0, 3, 0}};
    const struct {
        const char *name;
        uint8_t localeIndex, dbtype;
    } seeds[] = {{"english-messages", 0, 0}, {"english-numeric", 0, 2}, {"loaded-fr", 2, 1},
                 {"index-zh", 1, 0},         {"index-de", 3, 2},        {"absent-ja", 4, 0}};
    for (const auto &s : seeds) {
        kxfuzz::CacheFrame f;
        f.localeIndex = s.localeIndex;
        f.dbtype = s.dbtype;
        f.steps = script;
        f.control = seg.control;
        f.english = seg.english;
        f.nonEnglish = seg.nonEnglish;
        put("cache", s.name, f.encode());
    }
}

// The mrtype only selects the database, while number is a whole key: 0x06040102 is type 6, context
// 4 and 0x0102 = 258, the "Fan" record, although its row opens the numeric map through type 2.
void handleSeeds() {
    Segments seg;
    const std::vector<kxfuzz::Step> script = {{0, 16, 0}, {0, 8, 0}, {1, 0x10, 0}, {0, 2, 0}};
    const struct {
        const char *name;
        uint8_t locale, mrtype;
        bool withCache;
        const char *id;
        uint32_t number;
        const Bytes *file;
    } seeds[] = {
        {"english-message", 0, 1, true, "DSK0001", 0, &seg.m},
        {"loaded-fr-subcat", 2, 3, true, "storage", 0, &seg.s},
        {"index-zh-message", 1, 1, true, "DSK0001", 0, &seg.m},
        {"index-de-numeric", 3, 2, true, "", 0x06040102, &seg.n},
        {"file-only-message", 0, 1, false, "NET0002", 0, &seg.m},
        {"file-only-cat", 5, 2, false, "", 0x02000007, &seg.n},
    };
    for (const auto &s : seeds) {
        // The frame type is shared with the cache seeds, but here mrtype, id and number are set in
        // place of dbtype.
        kxfuzz::CacheFrame f;
        f.localeIndex = s.locale;
        f.mrtype = s.mrtype;
        f.id = s.id;
        f.number = s.number;
        f.steps = script;
        // Without the segments the handle has only the registry file to read from.
        if (s.withCache) {
            f.control = seg.control;
            f.english = seg.english;
            f.nonEnglish = seg.nonEnglish;
        }
        // The file is given even with a cache, because a handle on an index blob switches to the
        // registry file at its first seek. It must be the database that the row's mrtype belongs
        // to.
        f.image = *s.file;
        put("handle", s.name, f.encode());
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Checked before anything is written, so a wrong call leaves no directories behind.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    fileParseSeeds();
    lookupSeeds();
    enumerationSeeds();
    substituteSeeds();
    cacheSeeds();
    handleSeeds();
    return 0;
}
