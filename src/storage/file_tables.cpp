// The constant tables that tie registry types to databases and databases to
// their files, and the names of the registry types for log lines.
#include "internal.h"

namespace {

// dbtype of each mrtype (0 messages, 1 string map, 2 numeric map).
constexpr uint8_t kMrtypeToDbtype[11] = {
    MRDB_MESSAGES,   MRDB_MESSAGES,   MRDB_NUMERICMAP, MRDB_STRINGMAP,
    MRDB_STRINGMAP,  MRDB_NUMERICMAP, MRDB_NUMERICMAP, MRDB_NUMERICMAP,
    MRDB_NUMERICMAP, MRDB_STRINGMAP,  MRDB_STRINGMAP,
};

// Names of the first nine mrtypes; 9 and 10 have none.
constexpr const char *kMrtypeNames[9] = {
    "UNDEFINED", "MSGREG", "CAT", "SUBCAT", "REVNUMSTR", "SEVERITY", "CTXCODE", "LEDICON",
    "CHASSISLED",
};
constexpr uint32_t kMrtypeNameCount = sizeof kMrtypeNames / sizeof kMrtypeNames[0];
constexpr uint32_t kMrtypeCount = sizeof kMrtypeToDbtype;

// File name pattern and binary signature of each dbtype.
constexpr MrFileStaticProp kFileProps[3] = {
    {"mrmessages-%s.bin", "REGM"},
    {"mrstringmap-%s.bin", "REGS"},
    {"mrnumericmap-%s.bin", "REGN"},
};

}  // namespace

const char *mrtName(uint32_t mrtype) {
    if (mrtype < kMrtypeNameCount) return kMrtypeNames[mrtype];
    if (mrtype < kMrtypeCount) return "UNNAMED";
    return "OUT-OF-RANGE";
}

extern "C" const uint8_t *mrtToIndexOffset(void) { return kMrtypeToDbtype; }

extern "C" uint32_t mrtToIndexOffsetCount(void) { return kMrtypeCount; }

extern "C" const MrFileStaticProp *getMrFileStaticProp(void) { return kFileProps; }

extern "C" uint32_t getMrFileStaticPropCount(void) {
    return sizeof kFileProps / sizeof kFileProps[0];
}
