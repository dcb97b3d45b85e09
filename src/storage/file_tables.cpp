// The constant tables that tie registry types to databases and databases to
// their files, and the names of the registry types for log lines.
#include "internal.h"
#include "support/registry_layout.h"

namespace {

namespace layout = kx::registry;

static_assert(layout::kDbMessages == MRDB_MESSAGES && layout::kDbStringMap == MRDB_STRINGMAP &&
              layout::kDbNumericMap == MRDB_NUMERICMAP);

// dbtype of each mrtype (0 messages, 1 string map, 2 numeric map).
constexpr const uint8_t (&kMrtypeToDbtype)[layout::kMrtypeCount] = layout::kMrtypeToDbtype;

// Names of the first nine mrtypes; 9 and 10 have none.
constexpr const char *kMrtypeNames[9] = {
    "UNDEFINED", "MSGREG", "CAT", "SUBCAT", "REVNUMSTR", "SEVERITY", "CTXCODE", "LEDICON",
    "CHASSISLED",
};
constexpr uint32_t kMrtypeNameCount = sizeof kMrtypeNames / sizeof kMrtypeNames[0];
constexpr uint32_t kMrtypeCount = sizeof kMrtypeToDbtype;

// File name pattern and binary signature of each dbtype.
constexpr MrFileStaticProp kFileProps[layout::kDbtypeCount] = {
    {layout::kFilePatterns[0], layout::kSignatures[0]},
    {layout::kFilePatterns[1], layout::kSignatures[1]},
    {layout::kFilePatterns[2], layout::kSignatures[2]},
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
